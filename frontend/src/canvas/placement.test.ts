import { describe, expect, it } from 'vitest';
import type { Point } from '../notebook/types';
import { block, bubble, lesson } from './fixtures';
import { EDGE, TOOLS_ABOVE, contains, freeSpot, freeSpots, nudgeInto, occupied, overlayInsets, visibleWorld, type Rect, type Size } from './placement';

const CARD: Size = { width: 420, height: 200 };
const VIEW: Rect = { x: 0, y: 0, width: 1000, height: 600 };

/** The rectangle a card placed at `spot` takes, its tools' strip included. */
const taken = (spot: Point, size: Size = CARD): Rect => ({ x: spot.x, y: spot.y - TOOLS_ABOVE, width: size.width, height: size.height + TOOLS_ABOVE });
const meet = (a: Rect, b: Rect) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const inside = (a: Rect, view: Rect) => a.x >= view.x && a.y >= view.y && a.x + a.width <= view.x + view.width && a.y + a.height <= view.y + view.height;

describe('the visible part of the canvas', () => {
  it('leaves the edges the overlays cover and follows pan and zoom', () => {
    expect(visibleWorld({ x: 0, y: 0, zoom: 1 }, { width: 1000, height: 700 })).toEqual({
      x: EDGE.left,
      y: EDGE.top,
      width: 1000 - EDGE.left - EDGE.right,
      height: 700 - EDGE.top - EDGE.bottom,
    });
    const zoomed = visibleWorld({ x: -200, y: 100, zoom: 2 }, { width: 1000, height: 700 }, { top: 100, right: 20, bottom: 60, left: 20 });
    expect(zoomed).toEqual({ x: 110, y: 0, width: 480, height: 270 });
    // A canvas smaller than its insets has no room at all, never a negative one.
    expect(visibleWorld({ x: 0, y: 0, zoom: 1 }, { width: 30, height: 30 })).toMatchObject({ width: 0, height: 0 });
  });

  it('takes the insets from the overlays as drawn: upper ones push the top edge, lower ones the bottom', () => {
    const canvas = { width: 560, height: 460 };
    const overlays: Rect[] = [
      { x: 220, y: 12, width: 320, height: 40 }, // the zoom bar
      { x: 115, y: 58, width: 425, height: 40 }, // the image tools, wrapped onto a second row
      { x: 18, y: 390, width: 240, height: 56 }, // the hint, on two lines
      { x: 370, y: 420, width: 170, height: 26 }, // the bubble count
      { x: 0, y: 0, width: 0, height: 0 }, // an overlay not drawn (hidden)
    ];
    expect(overlayInsets(canvas, overlays)).toEqual({ top: 106, right: EDGE.right, bottom: 78, left: EDGE.left });
    // Overlays smaller than the least edges change nothing.
    expect(overlayInsets(canvas, [{ x: 10, y: 10, width: 50, height: 20 }])).toEqual(EDGE);
  });
});

describe('a free spot for a new card', () => {
  const cases: { name: string; view?: Rect; taken: Rect[]; near?: Point; expected: Point }[] = [
    { name: 'an empty view: its top left, below the tools strip', taken: [], expected: { x: 0, y: TOOLS_ABOVE } },
    {
      name: 'a card at the top left: beside it, past the gap',
      taken: [{ x: 0, y: 0, width: 520, height: 300 }],
      expected: { x: 552, y: TOOLS_ABOVE },
    },
    {
      name: 'the row full: the next row below',
      taken: [{ x: 0, y: 0, width: 1000, height: 200 }],
      expected: { x: 0, y: 216 + TOOLS_ABOVE },
    },
    {
      name: 'beside what it belongs to: the free place closest to `near`',
      taken: [{ x: 0, y: 0, width: 400, height: 600 }],
      near: { x: 700, y: 300 },
      expected: { x: 580, y: 300 },
    },
    {
      name: '`near` itself when it is free and inside',
      taken: [],
      near: { x: 100, y: 150 },
      expected: { x: 100, y: 150 },
    },
    {
      name: '`near` outside the view: the closest free place inside',
      taken: [],
      near: { x: 5000, y: -900 },
      expected: { x: 580, y: TOOLS_ABOVE },
    },
    {
      name: 'a view moved away from the origin (panned): inside it',
      view: { x: -3000, y: 2000, width: 800, height: 500 },
      taken: [],
      expected: { x: -3000, y: 2000 + TOOLS_ABOVE },
    },
  ];

  it.each(cases)('$name', ({ view = VIEW, taken: rects, near, expected }) => {
    const spot = freeSpot(view, CARD, rects, near);
    expect(spot).toEqual(expected);
    expect(inside(taken(spot), view)).toBe(true);
    for (const rect of rects) expect(meet(taken(spot), rect)).toBe(false);
  });

  it('a view with no room left: the clear place closest to it, just past the cards', () => {
    const view = { x: 0, y: 0, width: 600, height: 460 };
    const there = [{ x: 0, y: 0, width: 600, height: 300 }];
    const spot = freeSpot(view, CARD, there);
    expect(contains(view, taken(spot))).toBe(false);
    expect(meet(taken(spot), there[0]!)).toBe(false);
    // Right below the card and its gap, aligned with it.
    expect(spot).toEqual({ x: 0, y: 316 + TOOLS_ABOVE });
  });

  it('a neighbourhood full to its edges falls back to the middle of the view; a view smaller than the card to its corner', () => {
    const view = { x: 0, y: 0, width: 600, height: 400 };
    expect(freeSpot(view, CARD, [{ x: -5000, y: -5000, width: 10000, height: 10000 }])).toEqual({ x: 90, y: 100 });
    // Too small for the card, the view itself holds no place; the nearest around it is above its corner.
    const small = { x: 10, y: 20, width: 100, height: 80 };
    const spot = freeSpot(small, CARD, []);
    expect(meet(taken(spot), small)).toBe(true);
  });

  it('several cards placed together never overlap each other or what was there', () => {
    const there = [{ x: 0, y: 0, width: 300, height: 250 }];
    const sizes = [CARD, { width: 200, height: 150 }, { width: 300, height: 100 }];
    const spots = freeSpots(VIEW, sizes, there);
    const rects = spots.map((spot, index) => taken(spot, sizes[index]));
    for (const [index, rect] of rects.entries()) {
      expect(inside(rect, VIEW)).toBe(true);
      expect(meet(rect, there[0]!)).toBe(false);
      for (const other of rects.slice(index + 1)) expect(meet(rect, other)).toBe(false);
    }
  });

  it('estimates the cards of a lesson with the tools above them, closed bubbles left out', () => {
    const closed = { ...bubble('u2', { position: { x: 900, y: 900 } }), open: false };
    const rects = occupied(lesson([block('b1', undefined, { position: { x: 100, y: 130 }, width: 520 })], [bubble('u1', { position: { x: 740, y: 160 } }), closed]));
    expect(rects).toEqual([
      { x: 100, y: 130 - TOOLS_ABOVE, width: 520, height: 240 + TOOLS_ABOVE },
      { x: 740, y: 160 - TOOLS_ABOVE, width: 340, height: 270 + TOOLS_ABOVE },
    ]);
  });
});

describe('bringing a card placed beside the view into it', () => {
  const view: Rect = { x: 100, y: 100, width: 500, height: 400 };
  it.each([
    ['already inside: no move', { x: 150, y: 150, width: 200, height: 100 }, { x: 0, y: 0 }],
    ['past the bottom: down just enough', { x: 150, y: 450, width: 200, height: 100 }, { x: 0, y: 50 }],
    ['past the right and above: both, just enough', { x: 500, y: 60, width: 200, height: 100 }, { x: 100, y: -40 }],
    ['wider than the view: its left edge at the view’s', { x: 300, y: 150, width: 900, height: 100 }, { x: 200, y: 0 }],
  ])('%s', (_name, card, shift) => {
    expect(nudgeInto(view, card)).toEqual(shift);
  });
});
