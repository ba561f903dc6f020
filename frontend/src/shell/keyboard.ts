// The page-wide shortcuts. The decision is kept apart from the DOM so that every rule about when a
// key is ours (a dialog open, a field focused, a close under way) is plain data in, action out.

/** What the shell does with one key press. */
export type ShortcutAction = 'save' | 'toggle-focus' | 'search' | null;

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  repeat: boolean;
  isComposing: boolean;
  defaultPrevented: boolean;
}

/** Where the keyboard focus is, as far as the shortcuts care. */
export type FocusTarget = 'field' | 'editable' | 'clipboard-sink' | 'other';

export interface ShellContext {
  /** A notebook is on screen (not the start-up, opening or load-error screen). */
  notebookShown: boolean;
  busy: boolean;
  /** The close sequence is not idle. */
  closing: boolean;
  /** A dialog is open or holds the focus. */
  dialog: boolean;
  focus: FocusTarget;
  focusMode: boolean;
}

const primary = (event: Pick<KeyPress, 'ctrlKey' | 'metaKey'>) => event.ctrlKey || event.metaKey;

/**
 * The shortcuts taken before any other handler: Cmd/Ctrl+S saves, Cmd/Ctrl+Shift+F toggles focus
 * mode, and Cmd/Ctrl+F (which the search field answers) first leaves focus mode so the field is
 * on screen when it takes the focus.
 */
export function shortcutAction(event: KeyPress, context: ShellContext): ShortcutAction {
  if (event.defaultPrevented || event.isComposing || !primary(event) || event.altKey) return null;
  const key = event.key.toLowerCase();
  if (key === 'f' && !event.shiftKey) {
    // The search field's own rule: not from another text field, never from inside a dialog.
    const inText = context.focus === 'field' || context.focus === 'editable';
    return context.focusMode && !context.dialog && !inText ? 'search' : null;
  }
  if (!context.notebookShown || context.busy || context.closing || context.dialog) return null;
  if (key === 's' && !event.shiftKey) return 'save';
  if (key === 'f' && event.shiftKey && !event.repeat && context.focus !== 'field') return 'toggle-focus';
  return null;
}

const BROWSER_KEYS = new Set(['F5', 'BrowserBack', 'BrowserForward', 'BrowserRefresh', 'BrowserHome', 'BrowserStop']);
const HISTORY_ARROWS = new Set(['ArrowLeft', 'ArrowRight', 'Home']);

/**
 * Keys a browser takes as "reload" or "go back/forward". The page is the whole application, so
 * none of them may leave or reload it; the window keeps them from the view too.
 */
export function navigationKey(event: Pick<KeyPress, 'key' | 'ctrlKey' | 'metaKey' | 'altKey'>): boolean {
  if (BROWSER_KEYS.has(event.key)) return true;
  if (primary(event) && !event.altKey && event.key.toLowerCase() === 'r') return true;
  return event.altKey && !primary(event) && HISTORY_ARROWS.has(event.key);
}

/** Escape leaves focus mode, unless something nearer the focus used it (a form, a menu, a dialog). */
export function escapeLeavesFocusMode(event: KeyPress, context: ShellContext): boolean {
  if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return false;
  if (!context.focusMode || context.dialog || context.focus === 'field') return false;
  return !primary(event) && !event.altKey && !event.shiftKey;
}

/** Classifies the focused element for the rules above. */
export function focusTargetOf(element: Element | null): FocusTarget {
  if (element === null) return 'other';
  if (element.classList.contains('clipboard-sink')) return 'clipboard-sink';
  const tag = element.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return 'field';
  if ((element as HTMLElement).isContentEditable) return 'editable';
  return 'other';
}

/** The text field or editable text an element belongs to (itself, or the editable root around it). */
export function editableOf(element: Element): Element {
  if ((element as HTMLElement).isContentEditable) return element.closest('[contenteditable="true"]') ?? element;
  return element;
}

/** A dialog is open anywhere on the page, or the focus is inside one. */
export function dialogActive(doc: Document): boolean {
  const focus = doc.activeElement;
  return (
    doc.querySelector('[aria-modal="true"]') !== null ||
    (focus !== null && focus.closest('[role="dialog"], [role="alertdialog"]') !== null)
  );
}
