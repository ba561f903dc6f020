// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { canvasKeyCommand, dropEffect, isEditableTarget, type KeyLike } from './keys';

/** The element marked `data-target` in `html`, parsed by a real DOM so that real selectors match it. */
function element(html: string): Element {
  const root = document.createElement('div');
  root.innerHTML = html;
  const found = root.querySelector('[data-target]');
  if (!found) throw new Error(`no target in ${html}`);
  return found;
}

const plain = element('<div class="canvas"><img data-target></div>');
const input = element('<label><input data-target></label>');
const textarea = element('<textarea data-target></textarea>');
const select = element('<select data-target><option>a</option></select>');
// Rich text as the editor renders it: an editable root inside the card's rich-text box.
const editor = element('<div class="rich-text"><div contenteditable="true"><p data-target>testo</p></div></div>');
// A read-only island inside editable text (an atom node) still belongs to the text.
const island = element('<div contenteditable="true"><span contenteditable="false" data-target>x</span></div>');
const locked = element('<div contenteditable="false"><span data-target>x</span></div>');
const readOnlyText = element('<div class="rich-text"><div contenteditable="false"><p data-target>testo</p></div></div>');
const sink = element('<div contenteditable="true" data-clipboard-sink><span data-target></span></div>');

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
    ['Ctrl+Z in a text area', key('z', { ctrlKey: true, target: textarea }), false, null],
    ['Backspace in a list box', key('Backspace', { target: select }), true, null],
    ['Backspace in rich text', key('Backspace', { target: editor }), true, null],
    ['Backspace on a read-only island of rich text', key('Backspace', { target: island }), true, null],
    ['Delete inside content marked not editable', key('Delete', { target: locked }), true, 'delete'],
    ['Ctrl+Z in the clipboard sink', key('z', { ctrlKey: true, target: sink }), false, 'undo'],
    ['Delete while composing', key('Delete', { isComposing: true }), true, null],
  ])('%s', (_name, event, selected, expected) => {
    expect(canvasKeyCommand(event, selected)).toBe(expected);
  });

  it('treats a missing target, or one that is no element, as not editable', () => {
    expect(isEditableTarget(null)).toBe(false);
    expect(isEditableTarget(new EventTarget())).toBe(false);
  });
});

describe('file drags over the canvas', () => {
  it.each([
    ['files while editing', ['Files'], plain, true, 'copy'],
    ['files while consulting', ['Files'], plain, false, 'none'],
    ['files over rich text', ['Files'], editor, true, null],
    ['files over rich text that is read-only', ['Files'], readOnlyText, true, null],
    ['files over editable content outside rich text', ['Files'], island, true, null],
    ['files over content marked not editable', ['Files'], locked, true, 'copy'],
    ['text only', ['text/plain'], plain, true, null],
    ['no target', ['text/html', 'Files'], null, true, 'copy'],
  ])('%s', (_name, types, target, editing, expected) => {
    expect(dropEffect(types, target, editing)).toBe(expected);
  });
});
