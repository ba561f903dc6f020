import { describe, expect, it } from 'vitest';
import { validateDocument } from '../notebook/validate';
import { addAnchorBubble, anchorCounts, inlineAnchorCount, summarizeBubbles } from './anchoring';
import { anchor, block, bubble, doc, lesson, p, text } from './fixtures';

const texts = { title: 'Nuovo approfondimento', body: 'Scrivi qui la tua spiegazione.' };

describe('bubble creation cascade', () => {
  it.each([
    // Cascade index = bubbles already there; the starter bubble itself sits at index 0.
    [0, { x: 740, y: 160 }],
    [1, { x: 768, y: 200 }],
    [4, { x: 852, y: 320 }],
  ])('with %i bubbles already there the new one goes to %o', (before, position) => {
    const bubbles = Array.from({ length: before }, (_, i) => bubble(`u${i}`));
    const after = addAnchorBubble(lesson([block('b1')], bubbles), 'fresh', texts);
    const created = after.bubbles.fresh!;
    expect(created.position).toEqual(position);
    expect(created).toMatchObject({ id: 'fresh', title: texts.title, width: 340, height: 270, open: true });
    expect(created.content).toEqual(doc(p(text(texts.body))));
    expect(created.recovered).toBeUndefined();
    expect(validateDocument(JSON.stringify(after))).toBeNull();
  });

  it('never puts a new bubble on top of the one before it', () => {
    let current = lesson([block('b1')], [bubble('u0', { position: { x: 740, y: 160 } })]);
    for (const id of ['n1', 'n2', 'n3']) current = addAnchorBubble(current, id, texts);
    const places = Object.values(current.bubbles).map((item) => `${item.position.x},${item.position.y}`);
    expect(new Set(places).size).toBe(places.length);
  });

  it('takes the free place the canvas found instead of the cascade, kept within the coordinate limits', () => {
    const placed = addAnchorBubble(lesson([block('b1')], [bubble('u0')]), 'fresh', texts, { x: 520, y: 90 });
    expect(placed.bubbles.fresh!.position).toEqual({ x: 520, y: 90 });
    const far = addAnchorBubble(lesson([block('b1')]), 'fresh', texts, { x: 1e9, y: -1e9 });
    expect(validateDocument(JSON.stringify(far))).toBeNull();
  });

  it('leaves an existing bubble of the same id alone', () => {
    const before = lesson([block('b1')], [bubble('u1', { title: 'Mio' })]);
    expect(addAnchorBubble(before, 'u1', texts)).toBe(before);
  });
});

describe('anchor counts', () => {
  const withAnchors = lesson(
    [
      block('b1', doc(p(text('a'), anchor('a1', 'u1'), text('b'), anchor('a2', 'u1')))),
      block('b2', doc({ type: 'bulletList', content: [{ type: 'listItem', content: [p(anchor('a3', 'u2'))] }] })),
    ],
    [bubble('u1'), bubble('u2'), bubble('u3', { recovered: true }), bubble('u4')],
  );

  it('counts the inline anchors of a block, nested ones included', () => {
    expect(inlineAnchorCount(withAnchors.blocks[0]!.content)).toBe(2);
    expect(inlineAnchorCount(withAnchors.blocks[1]!.content)).toBe(1);
  });

  it('counts anchors per bubble, image anchors included, and summarises the bubbles', () => {
    const withImage = {
      ...withAnchors,
      images: [{ id: 'i1', assetId: 'a'.repeat(64), position: { x: 0, y: 0 }, width: 200, layer: 0, anchors: [{ id: 'p1', bubbleId: 'u4', x: 0.5, y: 0.5 }] }],
    };
    const counts = anchorCounts(withImage);
    expect(Object.fromEntries(counts)).toEqual({ u1: 2, u2: 1, u4: 1 });
    expect(summarizeBubbles(withImage, counts)).toEqual({ total: 4, unanchored: 1, recovered: 1 });
    expect(summarizeBubbles(withAnchors)).toEqual({ total: 4, unanchored: 2, recovered: 1 });
  });
});
