import { describe, expect, it } from 'vitest';
import { blockText, docFromText } from './plainText';
import { starterNotebook } from './starter';
import { validateDocument } from './validate';

const doc = starterNotebook((k) => k).blocks[0]!.content;

describe('plain-text view of a block', () => {
  it('shows one line per top-level node', () => {
    expect(blockText(doc).split('\n')).toEqual([
      'Ogni idea ha un punto di partenza.',
      'Questo è un testo con una spiegazione.',
      expect.stringMatching(/^Posiziona il cursore/),
      'Le connessioni restano nel testo, anche quando le idee si muovono.',
    ]);
  });

  it('keeps untouched nodes (heading, anchor, marks) and turns edited lines into paragraphs', () => {
    const lines = blockText(doc).split('\n');
    lines[2] = 'Una riga nuova';
    lines.push('', 'Fine');
    const edited = docFromText(lines.join('\n'), doc);
    expect(edited.content![0]).toBe(doc.content![0]);
    expect(edited.content![1]).toBe(doc.content![1]);
    expect(edited.content![3]).toBe(doc.content![3]);
    expect(edited.content!.slice(2)).toEqual([
      { type: 'paragraph', content: [{ type: 'text', text: 'Una riga nuova' }] },
      doc.content![3],
      { type: 'paragraph', content: [] },
      { type: 'paragraph', content: [{ type: 'text', text: 'Fine' }] },
    ]);
  });

  it('always yields a valid document, even from an empty text', () => {
    const notebook = starterNotebook((k) => k);
    for (const text of ['', '\n\n', 'solo testo']) {
      notebook.blocks[0]!.content = docFromText(text, doc);
      expect(validateDocument(JSON.stringify(notebook))).toBeNull();
    }
  });
});
