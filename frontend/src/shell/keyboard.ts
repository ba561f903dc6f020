// The page-wide shortcuts. The decision is kept apart from the DOM so that every rule about when a
// key is ours (a dialog open, a field focused, a close under way) is plain data in, action out.

import type { ViewCommand } from './commands';

/** What the shell does with one key press: its own actions, or a command for a view on screen. */
export type ShortcutAction = 'save' | 'toggle-focus' | 'search' | ViewCommand | null;

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  repeat: boolean;
  isComposing: boolean;
  defaultPrevented: boolean;
  /** The physical key, where the layout puts a digit under Shift (AZERTY). */
  code?: string;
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
  /** Edit mode (not consultation). */
  editing: boolean;
}

const primary = (event: Pick<KeyPress, 'ctrlKey' | 'metaKey'>) => event.ctrlKey || event.metaKey;

/** The digit a key press stands for, from the key or, on layouts that shift digits, its place. */
function digitOf(event: KeyPress): string | null {
  if (/^[0-9]$/.test(event.key)) return event.key;
  const place = /^(?:Digit|Numpad)([0-9])$/.exec(event.code ?? '');
  return place ? place[1]! : null;
}

/**
 * The shortcuts taken before any other handler: Ctrl+S saves, Ctrl+Shift+F toggles focus mode,
 * and Ctrl+F (which the search field answers) first leaves focus mode so the field is on screen
 * when it takes the focus. The view's own: Ctrl+0 fits the lesson, Ctrl+1 shows it at 100 %,
 * Ctrl+plus and Ctrl+minus step the zoom, Ctrl+N and Ctrl+Shift+N create a lesson or a folder,
 * F1 and Ctrl+/ show the shortcut sheet. Cmd stands for Ctrl where a keyboard has it.
 */
export function shortcutAction(event: KeyPress, context: ShellContext): ShortcutAction {
  if (event.defaultPrevented || event.isComposing || event.altKey) return null;
  if (event.key === 'F1' && !primary(event) && !event.shiftKey) return sheetAllowed(event, context) ? 'shortcuts' : null;
  if (!primary(event)) return null;
  const key = event.key.toLowerCase();
  if (key === 'f' && !event.shiftKey) {
    // The search field's own rule: not from another text field, never from inside a dialog.
    const inText = context.focus === 'field' || context.focus === 'editable';
    return context.focusMode && !context.dialog && !inText ? 'search' : null;
  }
  if (!context.notebookShown || context.closing || context.dialog) return null;
  // The sheet and the view only show: they change nothing, so a running save does not hold them.
  if (key === '/' || key === '?') return sheetAllowed(event, context) ? 'shortcuts' : null;
  // A field keeps its keys (a name being typed, a password); the canvas is on screen all the same.
  const fromField = context.focus === 'field';
  const digit = digitOf(event);
  if (digit === '0' && !fromField) return 'fit';
  if (digit === '1' && !fromField) return 'actual-size';
  // Plus and minus only where no text is being written: there they may mean the text's own size.
  const inText = fromField || context.focus === 'editable';
  if ((key === '+' || key === '=') && !inText) return 'zoom-in';
  if (key === '-' && !event.shiftKey && !inText) return 'zoom-out';
  if (context.busy) return null;
  if (key === 's' && !event.shiftKey) return 'save';
  if (key === 'f' && event.shiftKey && !event.repeat && !fromField) return 'toggle-focus';
  if (key === 'n' && !event.repeat && !fromField && context.editing) return event.shiftKey ? 'new-folder' : 'new-lesson';
  return null;
}

function sheetAllowed(event: KeyPress, context: ShellContext): boolean {
  return context.notebookShown && !context.closing && !context.dialog && !event.repeat;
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
