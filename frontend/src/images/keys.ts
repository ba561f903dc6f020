// Which canvas keys and drags belong to the images: undo and redo with Cmd/Ctrl, deletion of the
// selected image, and files dragged over the canvas outside any rich text.

export type KeyCommand = 'undo' | 'redo' | 'delete';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  target: EventTarget | null;
  isComposing?: boolean;
}

/**
 * Fields whose keys are their own. The canvas's clipboard sink is editable only so that the
 * system's commands reach the canvas: it does not count.
 */
const EDITABLE = 'input, textarea, select, [contenteditable]:not([contenteditable="false"])';
const SINK = '[data-clipboard-sink]';

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).closest !== 'function') return false;
  const element = target as Element;
  if (element.closest(SINK)) return false;
  return element.closest(EDITABLE) !== null;
}

/** The image command of a key on the canvas, or null when the key is not ours. */
export function canvasKeyCommand(event: KeyLike, imageSelected: boolean): KeyCommand | null {
  if (event.isComposing || event.altKey || isEditableTarget(event.target)) return null;
  const command = event.ctrlKey || event.metaKey;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (command && key === 'z') return event.shiftKey ? 'redo' : 'undo';
  if (command && key === 'y' && !event.shiftKey) return 'redo';
  if (!command && !event.shiftKey && imageSelected && (key === 'Delete' || key === 'Backspace')) return 'delete';
  return null;
}

export function hasFiles(types: readonly string[] | DOMStringList): boolean {
  return Array.from(types as ArrayLike<string>).includes('Files');
}

/** Rich text handles (and refuses) its own drops. */
const RICH_TEXT = '.rich-text, [contenteditable]:not([contenteditable="false"])';

/**
 * The drop effect for files dragged over the canvas: "copy" while editing, "none" otherwise;
 * null when the drag is not ours (no files, or over rich text).
 */
export function dropEffect(types: readonly string[] | DOMStringList, target: Element | null, editing: boolean): 'copy' | 'none' | null {
  if (!hasFiles(types)) return null;
  if (target && typeof target.closest === 'function' && target.closest(RICH_TEXT)) return null;
  return editing ? 'copy' : 'none';
}
