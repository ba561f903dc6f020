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
  editing: true,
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
    // The view: fit, 100 %, zoom steps.
    ['Ctrl+0 fits the lesson', press('0'), {}, 'fit'],
    ['Ctrl+0 from the text too', press('0'), { focus: 'editable' }, 'fit'],
    ['Ctrl+0 on the numeric keypad', press('0', { code: 'Numpad0' }), {}, 'fit'],
    ['Ctrl+0 where the layout shifts digits (AZERTY à)', press('à', { code: 'Digit0' }), {}, 'fit'],
    ['Ctrl+0 while a save runs', press('0'), { busy: true }, 'fit'],
    ['Ctrl+0 in consultation', press('0'), { editing: false }, 'fit'],
    ['Ctrl+0 is left to a field (a name, a password)', press('0'), { focus: 'field' }, null],
    ['Ctrl+0 not over a dialog', press('0'), { dialog: true }, null],
    ['Ctrl+0 not on the start-up screen', press('0'), { notebookShown: false }, null],
    ['Ctrl+0 not while closing', press('0'), { closing: true }, null],
    ['Ctrl+Alt+0 is not the fit', press('0', { altKey: true }), {}, null],
    ['plain 0 is the canvas’s own key', press('0', { ctrlKey: false }), {}, null],
    ['Ctrl+1 shows 100 %', press('1'), {}, 'actual-size'],
    ['Ctrl+1 from the text too', press('1'), { focus: 'editable' }, 'actual-size'],
    ['Ctrl+1 where the layout shifts digits (AZERTY &)', press('&', { code: 'Digit1' }), {}, 'actual-size'],
    ['Ctrl+1 is left to a field', press('1'), { focus: 'field' }, null],
    ['Ctrl+Alt+1 is the text’s heading, not 100 %', press('1', { altKey: true }), { focus: 'editable' }, null],
    ['Ctrl+plus zooms in', press('+', { shiftKey: true }), {}, 'zoom-in'],
    ['Ctrl+= zooms in', press('='), {}, 'zoom-in'],
    ['Ctrl+plus zooms in from the canvas clipboard sink', press('+'), { focus: 'clipboard-sink' }, 'zoom-in'],
    ['Ctrl+minus zooms out', press('-'), {}, 'zoom-out'],
    ['Ctrl+Shift+minus is not a zoom', press('_', { shiftKey: true }), {}, null],
    ['Ctrl+plus stays with the text being written', press('+'), { focus: 'editable' }, null],
    ['Ctrl+minus stays with a field', press('-'), { focus: 'field' }, null],
    ['Ctrl+minus not over a dialog', press('-'), { dialog: true }, null],
    // Creating in the tree.
    ['Ctrl+N creates a lesson', press('n'), {}, 'new-lesson'],
    ['Ctrl+N from the text too', press('n'), { focus: 'editable' }, 'new-lesson'],
    ['Ctrl+Shift+N creates a folder', press('N', { shiftKey: true }), {}, 'new-folder'],
    ['Ctrl+N only in edit mode', press('n'), { editing: false }, null],
    ['Ctrl+Shift+N only in edit mode', press('N', { shiftKey: true }), { editing: false }, null],
    ['Ctrl+N not over a dialog', press('n'), { dialog: true }, null],
    ['Ctrl+N not from a field (the tree’s own name entry)', press('n'), { focus: 'field' }, null],
    ['Ctrl+N not while busy', press('n'), { busy: true }, null],
    ['a held Ctrl+N creates once', press('n', { repeat: true }), {}, null],
    // The shortcut sheet.
    ['F1 shows the shortcuts', press('F1', { ctrlKey: false }), {}, 'shortcuts'],
    ['F1 from a field too', press('F1', { ctrlKey: false }), { focus: 'field' }, 'shortcuts'],
    ['Ctrl+/ shows the shortcuts', press('/'), {}, 'shortcuts'],
    ['Ctrl+/ where / needs Shift', press('/', { shiftKey: true }), { focus: 'editable' }, 'shortcuts'],
    ['F1 not over a dialog (the sheet included)', press('F1', { ctrlKey: false }), { dialog: true }, null],
    ['F1 not on the start-up screen', press('F1', { ctrlKey: false }), { notebookShown: false }, null],
    ['Ctrl+F1 is not the sheet', press('F1'), {}, null],
    ['a held F1 opens once', press('F1', { ctrlKey: false, repeat: true }), {}, null],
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
