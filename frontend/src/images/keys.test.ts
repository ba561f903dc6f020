import { describe, expect, it } from 'vitest';
import { canvasKeyCommand, dropEffect, isEditableTarget, type KeyLike } from './keys';

/** A stand-in element: `closest` answers from the selectors it matches. */
function element(matches: string[]): Element {
  return {
    closest: (selector: string) => (selector.split(',').some((part) => matches.includes(part.trim())) ? ({} as Element) : null),
  } as unknown as Element;
}

const plain = element([]);
const input = element(['input']);
const editor = element(['[contenteditable]:not([contenteditable="false"])', '.rich-text']);
const sink = element(['[data-clipboard-sink]', '[contenteditable]:not([contenteditable="false"])']);

const key = (value: string, extra: Partial<KeyLike> = {}): KeyLike => ({
  key: value,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  target: plain,
  ...extra,
});

describe('canvas keys', () => {
  it.each([
    ['Ctrl+Z', key('z', { ctrlKey: true }), false, 'undo'],
    ['Cmd+Z', key('z', { metaKey: true }), false, 'undo'],
    ['Ctrl+Shift+Z (upper-case key)', key('Z', { ctrlKey: true, shiftKey: true }), false, 'redo'],
    ['Ctrl+Y', key('y', { ctrlKey: true }), false, 'redo'],
    ['Ctrl+Shift+Y', key('Y', { ctrlKey: true, shiftKey: true }), false, null],
    ['Delete with an image selected', key('Delete'), true, 'delete'],
    ['Backspace with an image selected', key('Backspace'), true, 'delete'],
    ['Delete with nothing selected', key('Delete'), false, null],
    ['Ctrl+Backspace', key('Backspace', { ctrlKey: true }), true, null],
    ['plain z', key('z'), true, null],
    ['Alt+Ctrl+Z', key('z', { ctrlKey: true, altKey: true }), false, null],
    ['Ctrl+Z in a text field', key('z', { ctrlKey: true, target: input }), false, null],
    ['Backspace in rich text', key('Backspace', { target: editor }), true, null],
    ['Ctrl+Z in the clipboard sink', key('z', { ctrlKey: true, target: sink }), false, 'undo'],
    ['Delete while composing', key('Delete', { isComposing: true }), true, null],
  ])('%s', (_name, event, selected, expected) => {
    expect(canvasKeyCommand(event, selected)).toBe(expected);
  });

  it('treats a missing target as not editable', () => {
    expect(isEditableTarget(null)).toBe(false);
  });
});

describe('file drags over the canvas', () => {
  it.each([
    ['files while editing', ['Files'], plain, true, 'copy'],
    ['files while consulting', ['Files'], plain, false, 'none'],
    ['files over rich text', ['Files'], editor, true, null],
    ['text only', ['text/plain'], plain, true, null],
    ['no target', ['text/html', 'Files'], null, true, 'copy'],
  ])('%s', (_name, types, target, editing, expected) => {
    expect(dropEffect(types, target, editing)).toBe(expected);
  });
});
