import { afterEach, describe, expect, it } from 'vitest';
import { registerCanvasUndo, routeUndo, undoKey, type UndoCommand } from './undo';

/**
 * A stand-in for the page's elements: each answers the selectors it matches, and closest() walks
 * up through its parents as the DOM does (selector lists split at commas).
 */
class Node {
  editor?: { isEditable: boolean; commands: { undo(): boolean; redo(): boolean } };
  constructor(
    private readonly selectors: string[],
    readonly parent: Node | null = null,
  ) {}
  matches(selector: string): boolean {
    return selector.split(',').some((part) => this.selectors.includes(part.trim()));
  }
  closest(selector: string): Node | null {
    return this.matches(selector) ? this : (this.parent?.closest(selector) ?? null);
  }
}

/** A page with two rich-text editors, a field, a dialog, and the canvas's clipboard sink. */
function page() {
  const body = new Node(['body']);
  const canvas = new Node(['.canvas'], body);
  const blockCard = new Node(['.card'], canvas);
  const block = new Node(['.ProseMirror'], blockCard);
  const bubbleCard = new Node(['.card'], canvas);
  const bubble = new Node(['.ProseMirror'], bubbleCard);
  const dialog = new Node(['[role="dialog"]'], body);
  const nodes: Record<string, Node> = {
    body,
    block,
    para: new Node(['p'], block),
    bubble,
    title: new Node(['input'], bubbleCard),
    delete: new Node(['button'], canvas),
    sink: new Node(['[data-clipboard-sink]'], canvas),
    'dialog-button': new Node(['button'], dialog),
    'dialog-field': new Node(['input'], dialog),
  };
  const log: string[] = [];
  const editor = (name: string) => ({
    isEditable: true,
    commands: {
      undo: () => (log.push(`${name} undo`), true),
      redo: () => (log.push(`${name} redo`), true),
    },
  });
  block.editor = editor('block');
  bubble.editor = editor('bubble');
  const unregister = registerCanvasUndo({
    undo: () => (log.push('canvas undo'), true),
    redo: () => (log.push('canvas redo'), true),
  });
  let focused: Node | null = null;
  const env = {
    activeElement: () => focused as unknown as Element | null,
    fieldCommand: (command: UndoCommand) => void log.push(`field ${command}`),
  };
  const run = (id: string | null, command: UndoCommand) => {
    focused = id === null ? null : nodes[id]!;
    const handled = routeUndo(command, env);
    return { handled, log: log.splice(0) };
  };
  return { run, unregister, nodes };
}

describe('one undo where the focus is', () => {
  let cleanup = () => {};
  afterEach(() => cleanup());

  it.each<[string, string | null, UndoCommand, string[], boolean]>([
    ['the text being edited undoes its own typing', 'block', 'undo', ['block undo'], true],
    ['a caret deep in a paragraph belongs to its editor', 'para', 'undo', ['block undo'], true],
    ['the bubble never reaches into the block', 'bubble', 'undo', ['bubble undo'], true],
    ['redo goes the same way', 'bubble', 'redo', ['bubble redo'], true],
    ['a title field gets the browser undo of the field', 'title', 'undo', ['field undo'], true],
    ['the canvas sink is the canvas', 'sink', 'undo', ['canvas undo'], true],
    ['a toolbar button on the canvas is the canvas', 'delete', 'redo', ['canvas redo'], true],
    // The image's own "Elimina" button is gone after the deletion: the focus falls to the body.
    ['nothing focused after a deletion: the canvas', 'body', 'undo', ['canvas undo'], true],
    ['no element at all: the canvas', null, 'undo', ['canvas undo'], true],
    ['a dialog keeps the canvas beneath it as it is', 'dialog-button', 'undo', [], false],
    ['a field inside a dialog is still a field', 'dialog-field', 'undo', ['field undo'], true],
  ])('%s', (_name, id, command, log, handled) => {
    const { run, unregister } = page();
    cleanup = unregister;
    expect(run(id, command)).toEqual({ handled, log });
  });

  it('a read-only editor and a canvas no longer shown do nothing', () => {
    const { run, unregister, nodes } = page();
    nodes.block!.editor!.isEditable = false;
    expect(run('block', 'undo')).toEqual({ handled: false, log: [] });
    unregister();
    expect(run('body', 'undo')).toEqual({ handled: false, log: [] });
  });

  it('a later canvas replaces an earlier one, and the earlier one cannot unregister it', () => {
    const first = registerCanvasUndo({ undo: () => false, redo: () => false });
    let undone = 0;
    const second = registerCanvasUndo({ undo: () => ++undone > 0, redo: () => false });
    first();
    expect(routeUndo('undo', { activeElement: () => null, fieldCommand: () => undefined })).toBe(true);
    expect(undone).toBe(1);
    second();
  });

});

describe('undo keys', () => {
  const key = (k: string, mods: Partial<{ ctrl: boolean; meta: boolean; shift: boolean; alt: boolean }> = {}) =>
    undoKey({ key: k, ctrlKey: mods.ctrl ?? true, metaKey: mods.meta ?? false, shiftKey: mods.shift ?? false, altKey: mods.alt ?? false });
  it.each<[string, ReturnType<typeof undoKey>, ReturnType<typeof undoKey>]>([
    ['Ctrl+Z', key('z'), 'undo'],
    ['Cmd+Z', key('z', { ctrl: false, meta: true }), 'undo'],
    ['Ctrl+Shift+Z', key('Z', { shift: true }), 'redo'],
    ['Ctrl+Y', key('y'), 'redo'],
    ['Ctrl+Shift+Y', key('Y', { shift: true }), null],
    ['Ctrl+Alt+Z', key('z', { alt: true }), null],
    ['plain z', key('z', { ctrl: false }), null],
  ])('%s', (_name, actual, expected) => expect(actual).toBe(expected));
});
