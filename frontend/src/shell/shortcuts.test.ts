// The sheet may only promise what the keys do: each page shortcut it lists is routed to the
// action it names, the text's keys are left to the text, and every word of it is translated.
import { describe, expect, it } from 'vitest';
import { CATALOGS } from '../i18n/catalogs';
import { LANGUAGES } from '../i18n/languages';
import { HOME, keyViewport } from '../canvas/viewport';
import { shortcutAction, type KeyPress, type ShellContext } from './keyboard';
import { undoKey } from './undo';
import { NAMED_KEYS, SHORTCUT_GROUPS, comboText, type ShortcutLine } from './shortcuts';

const context: ShellContext = { notebookShown: true, busy: false, closing: false, dialog: false, focus: 'other', focusMode: false, editing: true };

/** The key press a combination stands for, as a US keyboard sends it. */
function pressOf(combo: readonly string[]): KeyPress {
  const shift = combo.includes('Shift');
  const last = combo[combo.length - 1]!;
  return {
    key: shift && /^[a-z]$/i.test(last) ? last.toUpperCase() : last.length === 1 ? last.toLowerCase() : last,
    ctrlKey: combo.includes('Ctrl'),
    metaKey: false,
    shiftKey: shift,
    altKey: combo.includes('Alt'),
    repeat: false,
    isComposing: false,
    defaultPrevented: false,
  };
}

const group = (title: string) => SHORTCUT_GROUPS.find((item) => item.title === title)!;
const line = (title: string, label: string): ShortcutLine => group(title).lines.find((item) => item.label === label)!;
const ctrlCombos = (entry: ShortcutLine) => entry.keys.filter((combo) => combo.includes('Ctrl') || combo[0] === 'F1');

describe('the shortcut sheet', () => {
  it('has the three groups a person looks for', () => {
    expect(SHORTCUT_GROUPS.map((item) => item.title)).toEqual(['Generale', 'Canvas', 'Testo']);
  });

  it.each<[string, string, ReturnType<typeof shortcutAction>]>([
    ['Generale', 'Salva adesso', 'save'],
    ['Generale', 'Massimizza canvas o esci da Focus', 'toggle-focus'],
    ['Generale', 'Nuova lezione', 'new-lesson'],
    ['Generale', 'Nuova cartella', 'new-folder'],
    ['Generale', 'Scorciatoie da tastiera', 'shortcuts'],
    ['Canvas', 'Adatta alla lezione', 'fit'],
    ['Canvas', 'Zoom al 100%', 'actual-size'],
    ['Canvas', 'Aumenta zoom', 'zoom-in'],
    ['Canvas', 'Riduci zoom', 'zoom-out'],
  ])('%s › %s: every listed key is the page’s %s', (title, label, action) => {
    const combos = ctrlCombos(line(title, label));
    expect(combos.length).toBeGreaterThan(0);
    for (const combo of combos) expect(shortcutAction(pressOf(combo), context), combo.join('+')).toBe(action);
  });

  it('lists the undo keys the page answers', () => {
    expect(line('Generale', 'Annulla l’ultima modifica').keys.map((combo) => undoKey(pressOf(combo)))).toEqual(['undo']);
    expect(line('Generale', 'Ripeti la modifica annullata').keys.map((combo) => undoKey(pressOf(combo)))).toEqual(['redo', 'redo']);
  });

  it('lists the focused canvas’s own keys as the canvas answers them', () => {
    const centre = { x: 400, y: 300 };
    const plain = (label: string) => line('Canvas', label).keys.filter((combo) => combo.length === 1 && combo[0] !== 'Canc' && combo[0] !== 'Backspace');
    for (const label of ['Aumenta zoom', 'Riduci zoom', 'Ripristina vista']) {
      for (const [key] of plain(label)) expect(keyViewport({ x: 10, y: 10, zoom: 1 }, key!, false, centre), `${label} ${key}`).toBeDefined();
    }
    expect(keyViewport({ x: 10, y: 10, zoom: 1 }, '0', false, centre)).toEqual(HOME);
  });

  it('leaves every text key to the text: the page takes none of them from the editor', () => {
    for (const entry of group('Testo').lines) {
      for (const combo of entry.keys) expect(shortcutAction(pressOf(combo), { ...context, focus: 'editable' }), combo.join('+')).toBeNull();
    }
  });

  it('writes keys as Linux desktops do, in the reader’s language', () => {
    const german = (key: string) => CATALOGS['de-DE'][key] ?? key;
    expect(comboText(['Ctrl', 'Shift', 'F'], (key) => key)).toBe('Ctrl+Shift+F');
    expect(comboText(['Ctrl', 'Shift', 'F'], german)).toBe('Strg+Umschalt+F');
    expect(comboText(['Ctrl', '+'], german)).toBe('Strg++');
    const everyKey = SHORTCUT_GROUPS.flatMap((item) => item.lines.flatMap((entry) => entry.keys.flat()));
    expect(everyKey.some((key) => /cmd|⌘/i.test(key))).toBe(false);
  });

  it('has every heading, note, description and key name in all five catalogs', () => {
    const texts = [
      ...SHORTCUT_GROUPS.flatMap((item) => [item.title, ...(item.note ? [item.note] : []), ...item.lines.map((entry) => entry.label)]),
      ...NAMED_KEYS,
    ];
    const missing = texts.flatMap((text) => LANGUAGES.filter((code) => !(CATALOGS[code][text] ?? '').trim()).map((code) => `${code}: ${text}`));
    expect(missing).toEqual([]);
  });
});
