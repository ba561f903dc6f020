import { describe, expect, it } from 'vitest';
import {
  BLOCKS_LIMIT,
  IMAGES_LIMIT,
  LESSON_TOO_LARGE,
  RULES_REFUSED,
  TEXT_TOO_DEEP,
  TEXT_TOO_MANY_NODES,
  admissionRefusal,
  isRuleRefusal,
  plainRefusal,
  treeFacts,
} from './limits';
import { validateDocument } from './validate';
import { notebook, withText } from '../testing/notebooks';
import type { RichNode, Workspace } from './types';

const text = (value: string): RichNode => ({ type: 'text', text: value });
const paragraph = (value: string): RichNode => ({ type: 'paragraph', content: [text(value)] });
const doc = (...content: RichNode[]): RichNode => ({ type: 'doc', content });

/** A quote nested `levels` deep around one paragraph: the text sits at depth levels + 2. */
function quotes(levels: number): RichNode {
  let node = paragraph('in fondo');
  for (let i = 0; i < levels; i += 1) node = { type: 'blockquote', content: [node] };
  return node;
}

function withContent(workspace: Workspace, content: RichNode): Workspace {
  return { ...workspace, blocks: [{ ...workspace.blocks[0]!, content }] };
}

describe('the door', () => {
  const base = notebook(2);

  it('gives each limit its own plain words, and agrees with the document check at the edge', () => {
    const manyParagraphs = doc(...Array.from({ length: 25_000 }, () => paragraph('x')));
    const cases: [string, Workspace, string | null][] = [
      ['text at depth 39', withContent(base, doc(quotes(37))), null],
      ['text at depth 40', withContent(base, doc(quotes(38))), TEXT_TOO_DEEP],
      ['49,999 nodes', withContent(base, doc(...Array.from({ length: 24_999 }, () => paragraph('x')))), null],
      ['50,001 nodes', withContent(base, manyParagraphs), TEXT_TOO_MANY_NODES],
      ['no block', { ...base, blocks: [] }, BLOCKS_LIMIT],
      ['101 blocks', { ...base, blocks: Array.from({ length: 101 }, (_, i) => ({ ...base.blocks[0]!, id: `b${i}` })) }, BLOCKS_LIMIT],
      [
        '101 images',
        { ...base, images: Array.from({ length: 101 }, (_, i) => ({ id: `i${i}`, assetId: 'a'.repeat(64), position: { x: 0, y: 0 }, width: 200, layer: 0, anchors: [] })) },
        IMAGES_LIMIT,
      ],
      ['a lesson just under 10 MB', withText(base, 'x'.repeat(9_990_000)) as Workspace, null],
      ['a lesson of 10 MB', withText(base, 'x'.repeat(10_000_000)) as Workspace, LESSON_TOO_LARGE],
      // Two bytes per character: the size is counted in UTF-8, as stored.
      ['5 million accented letters', withText(base, 'è'.repeat(5_000_000)) as Workspace, LESSON_TOO_LARGE],
    ];
    for (const [name, workspace, expected] of cases) {
      expect(admissionRefusal(workspace), name).toBe(expected);
      // Whatever the door lets in, the shared check accepts; what it refuses, the check refuses too.
      expect(validateDocument(JSON.stringify(workspace)) === null, name).toBe(expected === null);
    }
    // Megabytes of text through both checks: seconds of work, not a measure of speed.
  }, 60_000);

  it('refuses what the shared check refuses beyond the limits, in a sentence that says what it means', () => {
    const badLink = doc({ type: 'paragraph', content: [{ ...text('x'), marks: [{ type: 'link', attrs: { href: 'javascript:alert(1)' } }] }] });
    const problem = admissionRefusal(withContent(base, badLink));
    expect(problem).toBe('Archivio non valido: protocollo link');
    expect(plainRefusal(problem!)).toBe(RULES_REFUSED.replace('{{v0}}', 'Archivio non valido: protocollo link'));
  });

  it('checks the marks and links of a large text, not only its size', () => {
    // A megabyte of text beside a hostile link: the rules are about the link, not the bytes.
    const large = 'x'.repeat(1_000_000);
    const link = (href: string): RichNode =>
      doc(paragraph(large), { type: 'paragraph', content: [{ ...text('x'), marks: [{ type: 'link', attrs: { href } }] }] });
    const cases: [string, string | null][] = [
      ['javascript:alert(1)', 'Archivio non valido: protocollo link'],
      ['https://example.org', null],
    ];
    for (const [href, expected] of cases) {
      expect(admissionRefusal(withContent(base, link(href))), href).toBe(expected);
    }
  });

  it('measures an unchanged tree once', () => {
    const tree = doc(paragraph('uno'), paragraph('due'));
    const first = treeFacts(tree);
    expect(treeFacts(tree)).toBe(first);
    expect(first).toMatchObject({ depth: 2, nodes: 5, bytes: JSON.stringify(tree).length });
  });

  it('counts an anchor snapshot as a tree of its own', () => {
    const snapshot = { title: 'copia', content: doc(quotes(38)) };
    const anchored = doc({
      type: 'paragraph',
      content: [{ type: 'inlineAnchor', attrs: { id: 'a1', bubbleId: 'b1', snapshot } }],
    });
    expect(treeFacts(anchored).snapshotDepth).toBe(40);
  });

  it('tells rule refusals from failures a retry may mend', () => {
    const cases: [string, boolean][] = [
      ['Archivio non valido: profondità o numero nodi', true],
      ['Limite singola lezione 10 MB', true],
      ['JSON non valido: nesting too deep', true],
      [LESSON_TOO_LARGE, true],
      ['[VL_DB_BUSY] Archivio occupato o aperto in un’altra istanza. Attendi e riprova.', false],
      ['[VL_SAVE_GENERATION] Sessione, revisione o file cambiato.', false],
      ['Snapshot obsoleto', false],
    ];
    for (const [message, expected] of cases) expect(isRuleRefusal(message), message).toBe(expected);
    expect(plainRefusal('Archivio non valido: profondità o numero nodi')).toBe(TEXT_TOO_DEEP);
    expect(plainRefusal('Limite singola lezione 10 MB')).toBe(LESSON_TOO_LARGE);
  });
});
