// One undo for the whole page. Edit › Undo, Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y act on what the user
// last changed where the focus is: the rich text being edited (its own history), a plain text
// field (the browser's undo of that field), or else the canvas (images, cards, moves and
// deletions). An undo never reaches into another editor: each rich text keeps its own history.

export type UndoCommand = 'undo' | 'redo';

/** Where an undo goes, decided from the focused element alone. */
export type UndoPlace =
  /** A rich-text editor: the editable root, which carries its editor. */
  | { kind: 'rich-text'; root: Element }
  | { kind: 'field' }
  | { kind: 'canvas' }
  /** A dialog or the close overlay holds the focus: nothing beneath it changes. */
  | { kind: 'none' };

interface UndoableEditor {
  commands: { undo(): boolean; redo(): boolean };
  isEditable?: boolean;
}

const FIELD = 'input, textarea';
const DIALOG = '[role="dialog"], [role="alertdialog"]';
const SINK = '[data-clipboard-sink]';

/** Decides where an undo goes for the focused element `active` (null: nothing focused). */
export function undoPlace(active: Element | null): UndoPlace {
  if (active === null || typeof active.closest !== 'function') return { kind: 'canvas' };
  if (active.closest(SINK)) return { kind: 'canvas' };
  if (active.matches(FIELD)) return { kind: 'field' };
  const root = active.closest('.ProseMirror');
  if (root !== null) return { kind: 'rich-text', root };
  if (active.closest(DIALOG)) return { kind: 'none' };
  return { kind: 'canvas' };
}

/** The canvas's own history, registered by the canvas on screen. */
export interface CanvasUndo {
  undo(): boolean;
  redo(): boolean;
}

let canvas: CanvasUndo | null = null;

/** Registers the canvas on screen; the result unregisters it (only if it is still the one). */
export function registerCanvasUndo(target: CanvasUndo): () => void {
  canvas = target;
  return () => {
    if (canvas === target) canvas = null;
  };
}

export interface UndoEnvironment {
  activeElement(): Element | null;
  /** The browser's own undo of the focused text field. */
  fieldCommand(command: UndoCommand): void;
}

/** Runs one undo or redo where it belongs; answers whether something handled it. */
export function routeUndo(command: UndoCommand, env: UndoEnvironment): boolean {
  const place = undoPlace(env.activeElement());
  switch (place.kind) {
    case 'rich-text': {
      const editor = (place.root as Element & { editor?: UndoableEditor }).editor;
      if (!editor || editor.isEditable === false) return false;
      return command === 'undo' ? editor.commands.undo() : editor.commands.redo();
    }
    case 'field':
      env.fieldCommand(command);
      return true;
    case 'canvas':
      if (canvas === null) return false;
      return command === 'undo' ? canvas.undo() : canvas.redo();
    case 'none':
      return false;
  }
}

/** The page's undo keys: Ctrl/Cmd+Z, Ctrl/Cmd+Shift+Z and Ctrl+Y. */
export function undoKey(event: { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }): UndoCommand | null {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return null;
  const key = event.key.toLowerCase();
  if (key === 'z') return event.shiftKey ? 'redo' : 'undo';
  if (key === 'y' && !event.shiftKey) return 'redo';
  return null;
}
