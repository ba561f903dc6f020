import { describe, expect, it } from 'vitest';
import { MIN_SCALE, planPages, type Box } from './printLayout';

const box = (left: number, top: number, width: number, height: number): Box => ({
  left,
  top,
  right: left + width,
  bottom: top + height,
});

describe('print layout', () => {
  it.each([
    ['a narrow canvas keeps its size', [box(100, 50, 300, 200)], 700, 1],
    ['a wide canvas is scaled to the page width', [box(0, 0, 1400, 200)], 700, 0.5],
    ['a very wide canvas stops at the smallest readable scale', [box(0, 0, 7000, 200)], 700, MIN_SCALE],
  ])('%s', (_name, boxes, pageWidth, scale) => {
    expect(planPages(boxes, pageWidth, 1000).scale).toBeCloseTo(scale);
  });

  it('starts at the top-left card and covers the canvas with pages', () => {
    const plan = planPages([box(200, 100, 300, 300), box(250, 2500, 300, 300)], 700, 1000);
    expect(plan).toMatchObject({ left: 200, top: 100, width: 350, height: 2700 });
    expect(plan.pages[0]!.top).toBe(100);
    expect(plan.pages.at(-1)!.bottom).toBe(2800);
    for (let i = 1; i < plan.pages.length; i += 1) expect(plan.pages[i]!.top).toBe(plan.pages[i - 1]!.bottom);
  });

  it('breaks above a card instead of through it', () => {
    // The second card crosses the first natural break at 1000.
    const plan = planPages([box(0, 0, 300, 400), box(0, 800, 300, 400), box(0, 1300, 300, 100)], 700, 1000);
    expect(plan.pages.map((page) => [page.top, page.bottom])).toEqual([
      [0, 800],
      [800, 1400],
    ]);
  });

  it('cuts a card taller than a page, and keeps pages from becoming slivers', () => {
    const tall = planPages([box(0, 0, 300, 2500)], 700, 1000);
    expect(tall.pages.map((page) => page.top)).toEqual([0, 1000, 2000]);
    // A card starting just below the top would leave a sliver: the break stays where it was.
    const sliver = planPages([box(0, 0, 300, 100), box(0, 150, 300, 1200)], 700, 1000);
    expect(sliver.pages[0]!.bottom).toBe(1000);
  });

  it('counts page height in canvas units at the chosen scale', () => {
    const plan = planPages([box(0, 0, 1400, 3000)], 700, 1000);  // scale 0.5: 2000 canvas units a page
    expect(plan.pages.map((page) => page.top)).toEqual([0, 2000]);
  });

  it('gives one empty page for an empty canvas', () => {
    expect(planPages([], 700, 1000).pages).toHaveLength(1);
  });
});
