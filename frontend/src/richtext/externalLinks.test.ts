// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { installLinkOpening, linkToOpen } from './externalLinks';

function page(html: string): HTMLElement {
  document.body.innerHTML = html;
  return document.body;
}

const click = (target: Element | null, keys: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean; button: number }>) => ({
  button: 0,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  target,
  ...keys,
});

describe('links opened outside the window', () => {
  it.each<[string, string, Parameters<typeof click>[1], string | null]>([
    ['Ctrl+click on a web link', '<a href="https://example.org/a">x</a>', { ctrlKey: true }, 'https://example.org/a'],
    ['Cmd+click on a mail link', '<a href="mailto:a@example.org">x</a>', { metaKey: true }, 'mailto:a@example.org'],
    ['Ctrl+click on the bold text inside a link', '<a href="http://example.org"><b>x</b></a>', { ctrlKey: true }, 'http://example.org'],
    ['a plain click', '<a href="https://example.org">x</a>', {}, null],
    ['Ctrl+Shift+click', '<a href="https://example.org">x</a>', { ctrlKey: true, shiftKey: true }, null],
    ['a middle click', '<a href="https://example.org">x</a>', { ctrlKey: true, button: 1 }, null],
    ['a link of another kind', '<a href="javascript:alert(1)">x</a>', { ctrlKey: true }, null],
    ['a file link', '<a href="file:///etc/passwd">x</a>', { ctrlKey: true }, null],
    ['a bare https://', '<a href="https://">x</a>', { ctrlKey: true }, null],
  ])('%s', (_name, link, keys, opened) => {
    const body = page(`<div class="rich-text-host"><p>${link}</p></div>`);
    const inner = body.querySelector('a b') ?? body.querySelector('a');
    expect(linkToOpen(click(inner, keys))).toBe(opened);
  });

  it('leaves links outside the texts to their own handlers', () => {
    const body = page('<nav><a href="https://example.org">x</a></nav>');
    expect(linkToOpen(click(body.querySelector('a'), { ctrlKey: true }))).toBeNull();
  });

  it('opens once per click, keeps the page where it is, and stops listening when removed', () => {
    const body = page('<div class="rich-text-host"><a href="https://example.org/">x</a></div>');
    const open = vi.fn();
    const remove = installLinkOpening(document, open);
    const link = body.querySelector('a')!;
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true });
    link.dispatchEvent(event);
    expect(open).toHaveBeenCalledWith('https://example.org/');
    expect(event.defaultPrevented).toBe(true);
    link.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    remove();
    link.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
    expect(open).toHaveBeenCalledTimes(1);
  });
});
