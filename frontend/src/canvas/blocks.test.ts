import { describe, expect, it } from 'vitest';
import type { Block, Bubble, RichNode, Workspace } from '../notebook/types';
import { LAST_BLOCK, MAX_BLOCKS, TOO_MANY_BLOCKS, addBlock, bubblesOnlyIn, duplicateBlock, newBlock, removeBlock } from './blocks';

const anchor = (id: string, bubbleId: string): RichNode => ({ type: 'inlineAnchor', attrs: { id, bubbleId } });
const text = (...parts: RichNode[]): RichNode => ({ type: 'doc', content: [{ type: 'paragraph', content: parts }] });
const words = (value: string): RichNode => ({ type: 'text', text: value });

const block = (id: string, content: RichNode = text(words(id))): Block => ({
  id,
  title: id,
  position: { x: 0, y: 0 },
  width: 400,
  content,
});
const bubble = (id: string): Bubble => ({
  id,
  title: id,
  position: { x: 700, y: 0 },
  width: 300,
  height: 200,
  open: true,
  content: text(words('nota')),
});

/**
 * A lesson: block "a" points to bubbles b1 (only from it) and b2 (also from block "c"); an image
 * point uses b3, which "a" also points to.
 */
function lesson(): Workspace {
  return {
    version: 1,
    id: 'l',
    title: 'Lezione',
    blocks: [
      block('a', text(words('uno'), anchor('x1', 'b1'), anchor('x2', 'b2'), anchor('x3', 'b3'))),
      block('c', text(anchor('x4', 'b2'))),
    ],
    bubbles: { b1: bubble('b1'), b2: bubble('b2'), b3: bubble('b3') },
    images: [{ id: 'i', assetId: 'f'.repeat(64), position: { x: 0, y: 600 }, width: 300, layer: 3001, anchors: [{ id: 'p', bubbleId: 'b3', x: 0.5, y: 0.5 }] }],
    viewport: { x: 0, y: 0, zoom: 1 },
    showLines: true,
  } as Workspace;
}

const ids = (value: Workspace) => value.blocks.map((item) => item.id).join(',');

describe('text blocks on the canvas', () => {
  it('adds a block on top, and undo and redo take it away and bring it back with what was typed', () => {
    const start = lesson();
    const added = addBlock(start, newBlock('n', 'Nuovo', { x: 10, y: 20 }));
    if (!added.ok) throw new Error(added.message);
    expect(ids(added.lesson)).toBe('a,c,n');
    const typed = { ...added.lesson, blocks: added.lesson.blocks.map((item) => (item.id === 'n' ? { ...item, content: text(words('scritto')) } : item)) };
    const undone = added.step.undo(typed);
    expect(ids(undone)).toBe('a,c');
    const redone = added.step.redo(undone);
    expect(redone.blocks[2]!.content).toEqual(text(words('scritto')));
  });

  it('a new block is empty, inside the width limits and the coordinate limits', () => {
    const made = newBlock('n', 'Nuovo', { x: 1e12, y: Number.NaN }, 5000);
    expect(made.width).toBe(2000);
    expect(made.position).toEqual({ x: 9_999_999, y: 0 });
    expect(made.content).toEqual({ type: 'doc', content: [{ type: 'paragraph', content: [] }] });
  });

  it('refuses a 101st block and a copy past 100', () => {
    const full = { ...lesson(), blocks: Array.from({ length: MAX_BLOCKS }, (_, index) => block(`k${index}`)) };
    expect(addBlock(full, newBlock('n', 'Nuovo', { x: 0, y: 0 }))).toEqual({ ok: false, message: TOO_MANY_BLOCKS });
    expect(duplicateBlock(full, 'k0', 'copy', () => 'z')).toEqual({ ok: false, message: TOO_MANY_BLOCKS });
  });

  it('never deletes the last block', () => {
    const single = { ...lesson(), blocks: [block('solo')] };
    expect(removeBlock(single, 'solo', false)).toEqual({ ok: false, message: LAST_BLOCK });
  });

  it('knows which bubbles only this block points to', () => {
    // b2 is also pointed to from "c", b3 from the image point.
    expect(bubblesOnlyIn(lesson(), 'a')).toEqual(['b1']);
    expect(bubblesOnlyIn(lesson(), 'c')).toEqual([]);
  });

  it.each([
    ['keeps the bubbles, now without anchor', false, 'b1,b2,b3'],
    ['takes along only the bubbles no one else points to', true, 'b2,b3'],
  ])('deleting %s; undo brings block and bubbles back in place', (_name, withBubbles, left) => {
    const start = lesson();
    const removed = removeBlock(start, 'a', withBubbles);
    if (!removed.ok) throw new Error(removed.message);
    expect(ids(removed.lesson)).toBe('c');
    expect(Object.keys(removed.lesson.bubbles).join(',')).toBe(left);
    const undone = removed.step.undo(removed.lesson);
    expect(undone.blocks).toEqual(start.blocks);
    expect(undone.bubbles).toEqual(start.bubbles);
    expect(ids(removed.step.redo(undone))).toBe('c');
  });

  it('an undo that would leave no block at all does nothing', () => {
    const added = addBlock({ ...lesson(), blocks: [block('a')] }, newBlock('n', 'Nuovo', { x: 0, y: 0 }));
    if (!added.ok) throw new Error(added.message);
    // Meanwhile the first block went (its own step), so the new one is the last.
    const alone = { ...added.lesson, blocks: [added.lesson.blocks[1]!] };
    expect(added.step.undo(alone)).toBe(alone);
  });

  it('duplicates beside the original with new anchor ids that point to the same bubbles', () => {
    let next = 0;
    const copy = duplicateBlock(lesson(), 'a', 'a2', () => `new${++next}`);
    if (!copy.ok) throw new Error(copy.message);
    expect(ids(copy.lesson)).toBe('a,a2,c');
    const made = copy.lesson.blocks[1]!;
    expect(made.position).toEqual({ x: 36, y: 36 });
    const anchors = (made.content.content![0]!.content ?? []).filter((node) => node.type === 'inlineAnchor').map((node) => node.attrs);
    expect(anchors).toEqual([
      { id: 'new1', bubbleId: 'b1' },
      { id: 'new2', bubbleId: 'b2' },
      { id: 'new3', bubbleId: 'b3' },
    ]);
    // The original keeps its own anchors: ids stay unique across the lesson.
    expect(copy.lesson.blocks[0]!.content).toEqual(lesson().blocks[0]!.content);
    expect(ids(copy.step.undo(copy.lesson))).toBe('a,c');
  });

  it('a duplicate goes where the canvas finds room near the 36 px spot, and redo brings it back there', () => {
    const asked: unknown[] = [];
    const copy = duplicateBlock(lesson(), 'a', 'a2', () => 'n', (source, offset) => {
      asked.push([source.id, offset]);
      return { x: 600, y: 36 };
    });
    if (!copy.ok) throw new Error(copy.message);
    expect(asked).toEqual([['a', { x: 36, y: 36 }]]);
    expect(copy.lesson.blocks[1]!.position).toEqual({ x: 600, y: 36 });
    expect(copy.step.redo(copy.step.undo(copy.lesson)).blocks[1]!.position).toEqual({ x: 600, y: 36 });
  });
});
