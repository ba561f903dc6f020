import { describe, expect, it } from 'vitest';
import type { Workspace } from '../notebook/types';
import { EDGE, HEADER_STRIP, NEW_CARD_SIZE, freeSpot, visibleWorld } from './placement';

const lesson = (blocks: { x: number; y: number; width: number }[]): Workspace =>
  ({
    version: 1,
    id: 'l',
    title: 'l',
    blocks: blocks.map((b, index) => ({ id: `b${index}`, title: '', position: { x: b.x, y: b.y }, width: b.width, content: { type: 'doc', content: [] } })),
    bubbles: {},
    images: [],
    viewport: { x: 0, y: 0, zoom: 1 },
    showLines: true,
  }) as Workspace;

describe('placement of new cards', () => {
  it('the visible world leaves the edges to the toolbars and follows pan and zoom', () => {
    expect(visibleWorld({ x: 0, y: 0, zoom: 1 }, { width: 1000, height: 700 })).toEqual({
      x: EDGE.left,
      y: EDGE.top,
      width: 1000 - EDGE.left - EDGE.right,
      height: 700 - EDGE.top - EDGE.bottom,
    });
    const zoomed = visibleWorld({ x: -200, y: 100, zoom: 2 }, { width: 1000, height: 700 });
    expect(zoomed.x).toBe((EDGE.left + 200) / 2);
    expect(zoomed.y).toBe((EDGE.top - 100) / 2);
  });

  it('an empty view takes the card at its top left', () => {
    const view = { x: 0, y: 0, width: 1000, height: 600 };
    expect(freeSpot(lesson([]), view)).toEqual({ x: 0, y: 0 });
  });

  it('never lands on a card: the place found does not overlap any', () => {
    const view = { x: 0, y: 0, width: 1200, height: 700 };
    const spot = freeSpot(lesson([{ x: 0, y: 0, width: 520 }]), view);
    expect(spot.x >= 520 || spot.y >= 240).toBe(true);
    expect(spot.x + NEW_CARD_SIZE.width).toBeLessThanOrEqual(1200);
  });

  it('without room for the whole card, its header goes on free canvas and covers no header', () => {
    const view = { x: 0, y: 0, width: 600, height: 400 };
    const taken = [{ x: 0, y: 0, width: 600, height: 300 }];
    const spot = freeSpot(lesson([]), view, { width: 420, height: 200 }, taken);
    // Below the card (and its 16 px gap), though the new card then reaches past the view.
    expect(spot.y).toBeGreaterThanOrEqual(316);
    expect(spot.y + HEADER_STRIP).toBeLessThanOrEqual(400);
  });

  it('a view full to its headers falls back to its centre', () => {
    const view = { x: 0, y: 0, width: 600, height: 400 };
    const taken = [{ x: 0, y: 0, width: 600, height: 400 }];
    expect(freeSpot(lesson([]), view, { width: 420, height: 200 }, taken)).toEqual({ x: 90, y: 100 });
  });
});
