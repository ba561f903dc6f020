import { describe, expect, it } from 'vitest';
import { escapeLeavesFocusMode, shortcutAction, type KeyPress, type ShellContext } from './keyboard';

const press = (key: string, extra: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: true,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  repeat: false,
  isComposing: false,
  defaultPrevented: false,
  ...extra,
});

const editing: ShellContext = {
  notebookShown: true,
  busy: false,
  closing: false,
  dialog: false,
  focus: 'other',
  focusMode: false,
};

describe('page shortcuts', () => {
  it.each<[string, KeyPress, Partial<ShellContext>, ReturnType<typeof shortcutAction>]>([
    ['Ctrl+S saves', press('s'), {}, 'save'],
    ['Cmd+S saves', press('s', { ctrlKey: false, metaKey: true }), {}, 'save'],
    ['Ctrl+S saves from inside the text', press('s'), { focus: 'editable' }, 'save'],
    ['Ctrl+S saves from a field', press('s'), { focus: 'field' }, 'save'],
    ['Ctrl+Shift+S is not a save', press('S', { shiftKey: true }), {}, null],
    ['Ctrl+Alt+S is not a save', press('s', { altKey: true }), {}, null],
    ['plain S is typing', press('s', { ctrlKey: false }), {}, null],
    ['no save without a notebook on screen', press('s'), { notebookShown: false }, null],
    ['no save while busy', press('s'), { busy: true }, null],
    ['no save while closing', press('s'), { closing: true }, null],
    ['no save while a dialog is open', press('s'), { dialog: true }, null],
    ['no save for a handled key', press('s', { defaultPrevented: true }), {}, null],
    ['no save during composition', press('s', { isComposing: true }), {}, null],
    ['Ctrl+Shift+F toggles focus mode', press('F', { shiftKey: true }), {}, 'toggle-focus'],
    ['Cmd+Shift+F toggles focus mode', press('f', { shiftKey: true, ctrlKey: false, metaKey: true }), {}, 'toggle-focus'],
    ['Ctrl+Shift+F from the text toggles too', press('F', { shiftKey: true }), { focus: 'editable' }, 'toggle-focus'],
    ['Ctrl+Shift+F leaves focus mode as well', press('F', { shiftKey: true }), { focusMode: true }, 'toggle-focus'],
    ['a held Ctrl+Shift+F toggles once', press('F', { shiftKey: true, repeat: true }), {}, null],
    ['not from an input, text area or select', press('F', { shiftKey: true }), { focus: 'field' }, null],
    ['not with Alt', press('F', { shiftKey: true, altKey: true }), {}, null],
    ['not while busy', press('F', { shiftKey: true }), { busy: true }, null],
    ['not while closing', press('F', { shiftKey: true }), { closing: true }, null],
    ['not over a dialog', press('F', { shiftKey: true }), { dialog: true }, null],
    ['not on the start-up screen', press('F', { shiftKey: true }), { notebookShown: false }, null],
    ['Ctrl+F in focus mode brings the search back', press('f'), { focusMode: true }, 'search'],
    ['Ctrl+F from the canvas clipboard sink too', press('f'), { focusMode: true, focus: 'clipboard-sink' }, 'search'],
    ['Ctrl+F outside focus mode is the search field’s alone', press('f'), {}, null],
    ['Ctrl+F from the text stays with the text', press('f'), { focusMode: true, focus: 'editable' }, null],
    ['Ctrl+F inside a dialog does nothing', press('f'), { focusMode: true, dialog: true }, null],
  ])('%s', (_, event, context, expected) => {
    expect(shortcutAction(event, { ...editing, ...context })).toBe(expected);
  });
});

describe('Escape in focus mode', () => {
  const escape = (extra: Partial<KeyPress> = {}) => press('Escape', { ctrlKey: false, ...extra });
  it.each<[string, KeyPress, Partial<ShellContext>, boolean]>([
    ['leaves focus mode', escape(), { focusMode: true }, true],
    ['leaves it from inside the text', escape(), { focusMode: true, focus: 'editable' }, true],
    ['does nothing outside focus mode', escape(), {}, false],
    ['belongs to a field that has the focus', escape(), { focusMode: true, focus: 'field' }, false],
    ['belongs to an open dialog', escape(), { focusMode: true, dialog: true }, false],
    ['was already used nearer the focus', escape({ defaultPrevented: true }), { focusMode: true }, false],
    ['is not Ctrl+Escape', escape({ ctrlKey: true }), { focusMode: true }, false],
    ['is not another key', press('x', { ctrlKey: false }), { focusMode: true }, false],
  ])('%s', (_, event, context, expected) => {
    expect(escapeLeavesFocusMode(event, { ...editing, ...context })).toBe(expected);
  });
});
