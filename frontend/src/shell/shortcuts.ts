// The shortcut sheet's contents: every key the application answers, grouped as a person looks
// for them, written as Linux desktops write them ("Ctrl+Shift+F"). Only keys that work are listed;
// the tests hold each page shortcut here to what the page does with it.

/** One line of the sheet: what happens, and the key combinations (alternatives) that do it. */
export interface ShortcutLine {
  /** Catalog key of the description. */
  label: string;
  /** Each combination is a list of keys pressed together; names in NAMED_KEYS are translated. */
  keys: readonly (readonly string[])[];
}

export interface ShortcutGroup {
  /** Catalog key of the group's heading. */
  title: string;
  /** Catalog key of a short note under the heading, where the keys need a place to act. */
  note?: string;
  lines: readonly ShortcutLine[];
}

/** Key names a keyboard labels in its own language (Strg, Maj, Entf…). */
export const NAMED_KEYS: ReadonlySet<string> = new Set(['Ctrl', 'Shift', 'Canc', 'Backspace', 'Invio', 'Tasto Menu', 'Clic']);

const ctrl = (...keys: string[]) => ['Ctrl', ...keys];
const ARROWS = '← ↑ → ↓';

export const SHORTCUT_GROUPS: readonly ShortcutGroup[] = [
  {
    title: 'Generale',
    lines: [
      { label: 'Salva adesso', keys: [ctrl('S')] },
      { label: 'Annulla l’ultima modifica', keys: [ctrl('Z')] },
      { label: 'Ripeti la modifica annullata', keys: [ctrl('Shift', 'Z'), ctrl('Y')] },
      { label: 'Cerca nel quaderno', keys: [ctrl('F')] },
      { label: 'Massimizza canvas o esci da Focus', keys: [ctrl('Shift', 'F')] },
      { label: 'Esci da Focus', keys: [['Esc']] },
      { label: 'Nuova lezione', keys: [ctrl('N')] },
      { label: 'Nuova cartella', keys: [ctrl('Shift', 'N')] },
      { label: 'Menu dell’elemento con il focus', keys: [['Shift', 'F10'], ['Tasto Menu']] },
      { label: 'Scorciatoie da tastiera', keys: [['F1'], ctrl('/')] },
    ],
  },
  {
    title: 'Canvas',
    note: 'Senza Ctrl, i tasti agiscono dopo un clic sullo sfondo del canvas.',
    lines: [
      { label: 'Adatta alla lezione', keys: [ctrl('0')] },
      { label: 'Zoom al 100%', keys: [ctrl('1')] },
      { label: 'Aumenta zoom', keys: [ctrl('+'), ['+']] },
      { label: 'Riduci zoom', keys: [ctrl('-'), ['-']] },
      { label: 'Ripristina vista', keys: [['0']] },
      { label: 'Sposta la vista', keys: [[ARROWS]] },
      { label: 'Sposta la vista a passi lunghi', keys: [['Shift', ARROWS]] },
      { label: 'Elimina l’immagine selezionata', keys: [['Canc'], ['Backspace']] },
    ],
  },
  {
    title: 'Testo',
    lines: [
      { label: 'Grassetto', keys: [ctrl('B')] },
      { label: 'Corsivo', keys: [ctrl('I')] },
      { label: 'Sottolineato', keys: [ctrl('U')] },
      { label: 'Barrato', keys: [ctrl('Shift', 'S')] },
      { label: 'Titolo 1', keys: [ctrl('Alt', '1')] },
      { label: 'Titolo 2', keys: [ctrl('Alt', '2')] },
      { label: 'Titolo 3', keys: [ctrl('Alt', '3')] },
      { label: 'Elenco', keys: [ctrl('Shift', '8')] },
      { label: 'Elenco numerato', keys: [ctrl('Shift', '7')] },
      { label: 'Citazione', keys: [ctrl('Shift', 'B')] },
      { label: 'Codice', keys: [ctrl('Alt', 'C')] },
      { label: 'A capo nello stesso paragrafo', keys: [['Shift', 'Invio']] },
      { label: 'Apri il collegamento nel browser', keys: [ctrl('Clic')] },
    ],
  },
];

/** A combination as it is shown: its keys joined by "+", each named key in the reader's language. */
export function comboText(combo: readonly string[], translate: (key: string) => string): string {
  return combo.map((key) => (NAMED_KEYS.has(key) ? translate(key) : key)).join('+');
}
