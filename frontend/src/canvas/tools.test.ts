import { describe, expect, it } from 'vitest';
import { IDLE, keyResize, movePointer, moved, owns, startPan, startResize, startTranslate } from './tools';

const blockCard = { kind: 'block' as const, id: 'b1' };
const bubbleCard = { kind: 'bubble' as const, id: 'u1' };

describe('pointer tools', () => {
  it('pans by the pointer movement in screen pixels, whatever the zoom', () => {
    let tool = startPan(1, { x: 100, y: 100 }, { x: 10, y: 20, zoom: 0.5 });
    tool = movePointer(tool, 1, { x: 160, y: 70 });
    expect(tool.kind === 'panning' && tool.current).toEqual({ x: 70, y: -10, zoom: 0.5 });
    expect(moved(tool)).toBe(true);
  });

  it('moves a card by the pointer movement divided by the zoom', () => {
    let tool = startTranslate(7, blockCard, { x: 0, y: 0 }, { x: 100, y: 130 }, 2);
    tool = movePointer(tool, 7, { x: 50, y: -20 });
    expect(tool.kind === 'translating' && tool.current).toEqual({ x: 125, y: 120 });
  });

  it('ignores other pointers and reports a plain click as no movement', () => {
    const tool = startTranslate(1, blockCard, { x: 0, y: 0 }, { x: 5, y: 5 }, 1);
    expect(movePointer(tool, 2, { x: 90, y: 90 })).toBe(tool);
    expect(owns(tool, 2)).toBe(false);
    expect(owns(tool, 1)).toBe(true);
    expect(moved(tool)).toBe(false);
    expect(movePointer(IDLE, 1, { x: 1, y: 1 })).toBe(IDLE);
  });

  it.each([
    ['block width only', blockCard, 'width' as const, { x: 100, y: 100 }, { width: 570, height: 300 }],
    ['block height only', blockCard, 'height' as const, { x: 100, y: 100 }, { width: 520, height: 350 }],
    ['block corner', blockCard, 'both' as const, { x: -1000, y: 99_999 }, { width: 280, height: 3000 }],
    ['bubble corner', bubbleCard, 'both' as const, { x: 4000, y: -1000 }, { width: 1600, height: 180 }],
  ])('resizes the %s by movement / zoom within the limits', (_name, card, axes, pointer, expected) => {
    let tool = startResize(3, card, axes, { x: 0, y: 0 }, { width: 520, height: 300 }, 2);
    tool = movePointer(tool, 3, pointer);
    expect(tool.kind === 'resizing' && tool.current).toEqual(expected);
  });
});

describe('keyboard resizing', () => {
  it.each([
    [blockCard, 'width' as const, 'ArrowRight', false, { width: 530, height: 300 }],
    [blockCard, 'width' as const, 'ArrowLeft', true, { width: 470, height: 300 }],
    [blockCard, 'height' as const, 'ArrowDown', true, { width: 520, height: 350 }],
    [blockCard, 'both' as const, 'ArrowUp', false, { width: 520, height: 290 }],
    [bubbleCard, 'both' as const, 'ArrowRight', true, { width: 530, height: 300 }],
    [blockCard, 'both' as const, 'ArrowLeft', true, { width: 470, height: 300 }],
  ])('%o %s %s shift=%s', (card, axes, key, shift, expected) => {
    expect(keyResize(card, axes, key, shift, { width: 520, height: 300 })).toEqual(expected);
  });

  it('ignores keys the handle does not own and stops at the limits', () => {
    expect(keyResize(blockCard, 'width', 'ArrowDown', false, { width: 520, height: 300 })).toBeUndefined();
    expect(keyResize(blockCard, 'height', 'ArrowRight', false, { width: 520, height: 300 })).toBeUndefined();
    expect(keyResize(blockCard, 'width', 'Enter', false, { width: 520, height: 300 })).toBeUndefined();
    expect(keyResize(blockCard, 'width', 'ArrowLeft', true, { width: 300, height: 300 })).toEqual({ width: 280, height: 300 });
    expect(keyResize(bubbleCard, 'both', 'ArrowUp', false, { width: 300, height: 185 })).toEqual({ width: 300, height: 180 });
  });
});
