// Ctrl+click (Cmd+click) on a link in a text opens it outside the window, in the desktop's own
// browser or mail program; a plain click still follows nothing, and the page itself never leaves.
import { isAllowedHref } from './links';

export interface LinkClick {
  button: number;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  target: EventTarget | null;
}

/** The address a click asks to open outside the window, or null when it asks for nothing of the kind. */
export function linkToOpen(event: LinkClick): string | null {
  if (event.button !== 0 || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return null;
  const target = event.target;
  // A click on a link's text lands on the text node's parent element, which is the link or inside it.
  if (typeof Element === 'undefined' || !(target instanceof Element)) return null;
  const anchor = target.closest('.rich-text-host a[href]');
  if (anchor === null) return null;
  const href = (anchor.getAttribute('href') ?? '').trim();
  return isAllowedHref(href) ? href : null;
}

/** Listens for such clicks on `root` before the editors do; the result removes the listener. */
export function installLinkOpening(root: EventTarget, open: (href: string) => void): () => void {
  const onClick = (event: Event) => {
    const href = linkToOpen(event as MouseEvent);
    if (href === null) return;
    event.preventDefault();
    open(href);
  };
  root.addEventListener('click', onClick, true);
  return () => root.removeEventListener('click', onClick, true);
}
