import { describe, expect, it } from 'vitest';
import { HOME, actualSize, boundsOf, fitLessonViewport, fitViewport, keyViewport, revealViewport, screenToWorld, stepZoom, wheelZoom, worldToScreen, zoomAround, panBy, zoomPercent, gridGeometry, type Viewport } from './viewport';
import { starterNotebook, starterView } from '../notebook/starter';

const at = (x: number, y: number, zoom: number): Viewport => ({ x, y, zoom });

describe('zoom around a point', () => {
  it.each([
    ['zoom in around the origin', at(0, 0, 1), { x: 0, y: 0 }, 2],
    ['zoom in around an offset pointer', at(40, -30, 1), { x: 300, y: 200 }, 1.5],
    ['zoom out on a panned view', at(-500, 120, 1.7), { x: 640, y: 480 }, 0.5],
  ])('%s keeps the world point under the pivot', (_name, viewport, pivot, zoom) => {
    const before = screenToWorld(viewport, pivot);
    const after = zoomAround(viewport, pivot, zoom);
    expect(after.zoom).toBe(zoom);
    const world = screenToWorld(after, pivot);
    expect(world.x).toBeCloseTo(before.x, 9);
    expect(world.y).toBeCloseTo(before.y, 9);
  });

  it.each([
    ['stops at 200 %', at(0, 0, 1.9), -10_000, 2],
    ['stops at 35 %', at(0, 0, 0.5), 10_000, 0.35],
    ['follows e^(−0.002 × delta)', at(0, 0, 1), 100, Math.exp(-0.2)],
    ['ignores a delta that is not a number', at(0, 0, 1), Number.NaN, 1],
  ])('the wheel %s', (_name, viewport, delta, zoom) => {
    const pointer = { x: 321, y: 123 };
    const after = wheelZoom(viewport, pointer, delta);
    expect(after.zoom).toBeCloseTo(zoom, 12);
    const before = screenToWorld(viewport, pointer);
    expect(screenToWorld(after, pointer).x).toBeCloseTo(before.x, 9);
  });

  it('returns the same viewport when the zoom is already at its limit', () => {
    const full = at(10, 20, 2);
    expect(wheelZoom(full, { x: 5, y: 5 }, -300)).toBe(full);
  });

  it('zoom buttons multiply or divide by 1.2 around the centre', () => {
    const start = at(100, 50, 1);
    const centre = { x: 400, y: 300 };
    const zoomedIn = stepZoom(start, centre, 'in');
    expect(zoomedIn.zoom).toBeCloseTo(1.2, 12);
    expect(zoomedIn.x).toBeCloseTo(400 - 300 * 1.2, 9);
    const back = stepZoom(zoomedIn, centre, 'out');
    expect(back.zoom).toBeCloseTo(1, 12);
    expect(back.x).toBeCloseTo(100, 9);
    expect(zoomPercent(at(0, 0, 0.35))).toBe(35);
    expect(zoomPercent(zoomedIn)).toBe(120);
  });
});

describe('panning and the grid', () => {
  it('pans by screen pixels whatever the zoom, and stays inside the coordinate limits', () => {
    expect(panBy(at(10, 10, 0.5), 30, -40)).toEqual(at(40, -30, 0.5));
    expect(panBy(at(9_999_990, 0, 1), 100, 0).x).toBe(9_999_999);
    expect(panBy(at(0, 0, 1), Number.POSITIVE_INFINITY, 0).x).toBe(0);
  });

  it('draws the grid from the pan offset with cells of 24 × zoom', () => {
    expect(gridGeometry(at(-15, 7, 1.5))).toEqual({ size: 36, offsetX: -15, offsetY: 7 });
  });
});

describe('keyboard on the canvas', () => {
  const centre = { x: 500, y: 300 };
  it.each([
    ['ArrowLeft', false, at(40, 0, 1)],
    ['ArrowRight', true, at(-200, 0, 1)],
    ['ArrowUp', false, at(0, 40, 1)],
    ['ArrowDown', false, at(0, -40, 1)],
    ['0', false, at(0, 0, 1)],
  ])('%s (shift %s) moves the view', (key, shift, expected) => {
    expect(keyViewport(at(0, 0, 1), key, shift, centre)).toEqual(expected);
  });

  it('zooms around the centre with + and -, and ignores other keys', () => {
    expect(keyViewport(at(0, 0, 1), '+', false, centre)!.zoom).toBeCloseTo(1.2, 12);
    expect(keyViewport(at(0, 0, 1), '-', false, centre)!.zoom).toBeCloseTo(1 / 1.2, 12);
    expect(keyViewport(at(0, 0, 1), 'a', false, centre)).toBeUndefined();
    expect(keyViewport(at(5, 5, 2), '0', false, centre)).toEqual(at(0, 0, 1));
  });
});

describe('revealing a card', () => {
  const canvas = { width: 1000, height: 700 };
  const card = { x: 100, y: 130, width: 520, height: 200 };

  it.each([
    ['well inside', at(0, 0, 1)],
    ['exactly at the margins', at(20 - 100, 40 - 130, 1)],
    ['inside when zoomed out', at(300, 200, 0.5)],
  ])('leaves the view alone when the card is %s', (_name, viewport) => {
    expect(revealViewport(viewport, card, canvas)).toBeUndefined();
  });

  it.each([
    ['off to the right', at(-5000, 0, 1)],
    ['off the bottom', at(0, -3000, 0.8)],
    ['one pixel into the top margin', at(20 - 100, 39 - 130, 1)],
    ['one pixel into the right margin', at(0 + 1000 - 20 - 620 + 1, 0, 1)],
    ['one pixel into the bottom margin', at(0, 700 - 20 - 330 + 1, 1)],
    ['larger than the canvas at this zoom', at(0, 0, 2)],
  ])('centres the card, keeping the zoom, when it is %s', (_name, viewport) => {
    const next = revealViewport(viewport, card, canvas)!;
    expect(next).toBeDefined();
    expect(next.zoom).toBe(viewport.zoom);
    const centre = worldToScreen(next, { x: card.x + card.width / 2, y: card.y + card.height / 2 });
    expect(centre.x).toBeCloseTo(canvas.width / 2, 9);
    expect(centre.y).toBeCloseTo(canvas.height / 2, 9);
  });

  it('keeps the offset within the coordinate limits for a card at the edge of the world', () => {
    const far = { x: 9_999_000, y: -9_999_000, width: 300, height: 200 };
    const next = revealViewport(at(0, 0, 2), far, canvas)!;
    expect(Math.abs(next.x)).toBeLessThan(10_000_000);
    expect(Math.abs(next.y)).toBeLessThan(10_000_000);
  });
});

describe('fitting a view around what must be seen', () => {
  const insets = { top: 106, right: 24, bottom: 70, left: 24 };
  // The starter lesson's bubble and the top of its block, as the starter view gives them.
  const content = { x: 84, y: 114, width: 1012, height: 332 };

  it.each([
    ['a canvas that shows it at home keeps home', { width: 1200, height: 700 }, HOME],
    ['the smallest window: zoomed out to fit the width, centred', { width: 554, height: 459 }, { x: -18, y: 108, zoom: 0.5 }],
    ['a 1280 × 720 window: a little zoomed out', { width: 934, height: 529 }, { x: -46, y: 39, zoom: 0.87 }],
    ['a canvas with no room left: home, never a zero zoom', { width: 40, height: 100 }, HOME],
  ])('%s', (_name, canvas, expected) => {
    const view = fitViewport(content, canvas, insets);
    expect(view).toEqual(expected);
    if (view === HOME) return;
    // What must be seen lies inside the part of the canvas the overlays leave.
    const topLeft = worldToScreen(view, content);
    expect(topLeft.x).toBeGreaterThanOrEqual(insets.left);
    expect(topLeft.y).toBeGreaterThanOrEqual(insets.top);
    expect(topLeft.x + content.width * view.zoom).toBeLessThanOrEqual(canvas.width - insets.right);
    expect(topLeft.y + content.height * view.zoom).toBeLessThanOrEqual(canvas.height - insets.bottom);
  });

  it('never zooms out past the least zoom, however large the content', () => {
    expect(fitViewport({ x: 0, y: 0, width: 100000, height: 100 }, { width: 800, height: 600 }, insets).zoom).toBe(0.35);
  });
});

describe('fitting the whole lesson (Ctrl+0) and 100 % (Ctrl+1)', () => {
  const canvas = { width: 1000, height: 700 };
  const insets = { top: 64, right: 24, bottom: 72, left: 24 };
  // The part of the canvas the insets leave: 952 × 564, centred on (500, 346).
  const area = { left: 24, top: 64, right: 976, bottom: 628 };

  it.each<[string, Parameters<typeof fitLessonViewport>[0], Viewport]>([
    ['an empty lesson goes home', null, HOME],
    ['a tiny lesson is centred at 100 %, never zoomed in', { x: 300, y: 200, width: 100, height: 50 }, { x: 150, y: 121, zoom: 1 }],
    ['a lesson just fitting stays at 100 %', { x: -50, y: -20, width: 952, height: 564 }, { x: 74, y: 84, zoom: 1 }],
    ['a lesson larger than the view zooms out by its tighter side', { x: 0, y: 0, width: 2000, height: 800 }, { x: 30, y: 158, zoom: 0.47 }],
    ['a tall lesson fits its height', { x: 100, y: -400, width: 400, height: 1200 }, { x: 359, y: 252, zoom: 0.47 }],
    ['a lesson beyond the least zoom keeps its top in view', { x: 0, y: 0, width: 10_000, height: 5_000 }, { x: -1250, y: 64, zoom: 0.35 }],
    ['a lesson with no extent goes home', { x: 10, y: 10, width: 0, height: 0 }, HOME],
  ])('%s', (_name, content, expected) => {
    const view = fitLessonViewport(content, canvas, insets);
    expect(view).toEqual(expected);
    if (content === null || view.zoom === 0.35 || view === HOME) return;
    const topLeft = worldToScreen(view, content);
    const bottomRight = worldToScreen(view, { x: content.x + content.width, y: content.y + content.height });
    expect(topLeft.x).toBeGreaterThanOrEqual(area.left);
    expect(topLeft.y).toBeGreaterThanOrEqual(area.top);
    expect(bottomRight.x).toBeLessThanOrEqual(area.right);
    expect(bottomRight.y).toBeLessThanOrEqual(area.bottom);
    // Centred: the same room on either side, to the rounding of the offset.
    expect(Math.abs(topLeft.x - area.left - (area.right - bottomRight.x))).toBeLessThanOrEqual(1);
    expect(Math.abs(topLeft.y - area.top - (area.bottom - bottomRight.y))).toBeLessThanOrEqual(1);
  });

  it('goes home on a canvas the toolbars leave no room in', () => {
    expect(fitLessonViewport({ x: 0, y: 0, width: 300, height: 200 }, { width: 40, height: 100 }, insets)).toBe(HOME);
  });

  it('bounds every card, image and bubble given, wherever they lie', () => {
    expect(boundsOf([])).toBeNull();
    expect(
      boundsOf([
        { x: 100, y: 50, width: 420, height: 200 },
        { x: -300, y: 400, width: 100, height: 80 },
        { x: 700, y: -20, width: 340, height: 270 },
      ]),
    ).toEqual({ x: -300, y: -20, width: 1340, height: 500 });
  });

  it.each([
    ['from a zoomed-out, panned view', at(-200, 80, 0.5)],
    ['from 200 %', at(-900, -400, 2)],
    ['at 100 % already (unchanged)', at(30, 40, 1)],
  ])('100 %% keeps the world point at the view centre, %s', (_name, viewport) => {
    const centre = { x: 500, y: 350 };
    const before = screenToWorld(viewport, centre);
    const after = actualSize(viewport, centre);
    expect(after.zoom).toBe(1);
    expect(screenToWorld(after, centre).x).toBeCloseTo(before.x, 9);
    expect(screenToWorld(after, centre).y).toBeCloseTo(before.y, 9);
    if (viewport.zoom === 1) expect(after).toBe(viewport);
  });
});

describe('the starter lesson', () => {
  it('shows its bubble whole and its block down to the bubble; nothing once either is gone or closed', () => {
    const starter = starterNotebook((key) => key);
    expect(starterView(starter)).toEqual({ x: 84, y: 114, width: 1012, height: 332 });
    const closed = { ...starter, bubbles: { 'bubble-demo': { ...starter.bubbles['bubble-demo']!, open: false } } };
    expect(starterView(closed)).toBeNull();
    expect(starterView({ ...starter, blocks: [] })).toBeNull();
  });
});
