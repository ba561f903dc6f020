import { describe, expect, it } from 'vitest';
import { validateDocument } from '../notebook/validate';
import {
  clearRecovered,
  moveCard,
  resizeBlock,
  resizeBubble,
  setBlockContent,
  setViewport,
  toggleBubble,
} from './cards';
import { block, bubble, doc, lesson, p, text } from './fixtures';

const start = () => lesson([block('b1'), block('b2', undefined, { height: 400 })], [bubble('u1'), bubble('u2', { open: false })]);

describe('moving cards', () => {
  it('moves only the named card and keeps every other object identical', () => {
    const before = start();
    const after = moveCard(before, { kind: 'block', id: 'b2' }, { x: 12.5, y: -40 });
    expect(after.blocks[1]!.position).toEqual({ x: 12.5, y: -40 });
    expect(after.blocks[0]).toBe(before.blocks[0]);
    expect(after.bubbles).toBe(before.bubbles);
    const moved = moveCard(before, { kind: 'bubble', id: 'u1' }, { x: 1, y: 2 });
    expect(moved.bubbles.u1!.position).toEqual({ x: 1, y: 2 });
    expect(moved.bubbles.u2).toBe(before.bubbles.u2);
  });

  it.each([
    ['an unknown block', { kind: 'block' as const, id: 'nope' }, { x: 5, y: 5 }],
    ['an unknown bubble', { kind: 'bubble' as const, id: 'nope' }, { x: 5, y: 5 }],
    ['a bubble named after an inherited member', { kind: 'bubble' as const, id: 'toString' }, { x: 5, y: 5 }],
    ['the same position', { kind: 'block' as const, id: 'b1' }, { x: 0, y: 0 }],
  ])('returns the lesson itself for %s', (_name, card, position) => {
    const before = start();
    expect(moveCard(before, card, position)).toBe(before);
  });

  it('keeps positions inside the coordinate limits', () => {
    const after = moveCard(start(), { kind: 'block', id: 'b1' }, { x: 1e12, y: Number.NaN });
    expect(after.blocks[0]!.position).toEqual({ x: 9_999_999, y: 0 });
    expect(validateDocument(JSON.stringify(after))).toBeNull();
  });
});

describe('resizing within the limits', () => {
  it.each([
    ['a block narrower than 280', { width: 100 }, { width: 280, height: undefined }],
    ['a block wider than 2000', { width: 5000 }, { width: 2000, height: undefined }],
    ['a block minimum height below 180', { height: 20 }, { width: 520, height: 180 }],
    ['a block minimum height above 3000', { width: 600, height: 9000 }, { width: 600, height: 3000 }],
  ])('clamps %s', (_name, size, expected) => {
    const after = resizeBlock(start(), 'b1', size);
    expect(after.blocks[0]!.width).toBe(expected.width);
    expect(after.blocks[0]!.height).toBe(expected.height);
    expect(validateDocument(JSON.stringify(after))).toBeNull();
  });

  it('leaves an absent block height absent when only the width changes', () => {
    const after = resizeBlock(start(), 'b1', { width: 700 });
    expect('height' in after.blocks[0]!).toBe(false);
  });

  it.each([
    [{ width: 10, height: 10 }, { width: 260, height: 180 }],
    [{ width: 9999, height: 9999 }, { width: 1600, height: 1600 }],
    [{ width: 400.5, height: 300 }, { width: 400.5, height: 300 }],
  ])('clamps a bubble resized to %o', (size, expected) => {
    const after = resizeBubble(start(), 'u1', size);
    expect({ width: after.bubbles.u1!.width, height: after.bubbles.u1!.height }).toEqual(expected);
  });
});

describe('toggling bubbles', () => {
  it('opens a closed bubble and selects it; closes an open one and clears the selection', () => {
    const opened = toggleBubble(start(), 'u2', false)!;
    expect(opened.lesson.bubbles.u2!.open).toBe(true);
    expect(opened.selected).toEqual({ kind: 'bubble', id: 'u2' });
    const closed = toggleBubble(start(), 'u1', false)!;
    expect(closed.lesson.bubbles.u1!.open).toBe(false);
    expect(closed.selected).toBeNull();
  });

  it('refuses to close while image jobs run, but still opens', () => {
    expect(toggleBubble(start(), 'u1', true)).toBeUndefined();
    expect(toggleBubble(start(), 'u2', true)!.lesson.bubbles.u2!.open).toBe(true);
    expect(toggleBubble(start(), 'missing', false)).toBeUndefined();
  });
});

describe('other edits', () => {
  it('clears the recovered mark without touching the rest of the bubble', () => {
    const before = lesson([block('b1')], [bubble('u1', { recovered: true })]);
    const after = clearRecovered(before, 'u1');
    expect('recovered' in after.bubbles.u1!).toBe(false);
    expect(after.bubbles.u1!.title).toBe('Titolo u1');
    expect(clearRecovered(after, 'u1')).toBe(after);
  });

  it('stores editor content and the viewport only when they change', () => {
    const before = start();
    const content = doc(p(text('nuovo')));
    expect(setBlockContent(before, 'b1', content).blocks[0]!.content).toBe(content);
    expect(setBlockContent(before, 'b1', before.blocks[0]!.content)).toBe(before);
    expect(setViewport(before, { x: 0, y: 0, zoom: 1 })).toBe(before);
    expect(setViewport(before, { x: 3, y: 0, zoom: 1 }).viewport).toEqual({ x: 3, y: 0, zoom: 1 });
  });
});
