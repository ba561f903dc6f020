// Where something new lands on the canvas when the user did not point at a place: in free space
// inside the visible area, clear of the toolbars floating over the canvas and of every card
// already there, with room for its own tools above it.
import type { Lesson, Point } from '../notebook/types';
import type { Viewport } from './viewport';

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface Insets {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

/** The size a new text block is given room for. */
export const NEW_CARD_SIZE: Size = { width: 420, height: 200 };
/** The size of a new bubble card. */
export const NEW_BUBBLE_SIZE: Size = { width: 340, height: 270 };
/** Screen pixels always kept clear along the canvas edges, whatever the overlays measure. */
export const EDGE: Insets = { top: 64, right: 24, bottom: 72, left: 24 };
/** World pixels above a card where its tools appear (an image's toolbar, a selected card's bar). */
export const TOOLS_ABOVE = 44;
const GAP = 16;
const STEP = 24;
/** Screen pixels between an overlay and the cards placed beside it. */
const OVERLAY_GAP = 8;

/**
 * The insets the canvas's floating overlays take, from their rectangles in canvas pixels: one
 * whose middle lies in the upper half covers the top edge down to its bottom, any other the
 * bottom edge up to its top. Never less than `least`.
 */
export function overlayInsets(canvas: Size, overlays: readonly Rect[], least: Insets = EDGE): Insets {
  const insets = { ...least };
  for (const rect of overlays) {
    if (rect.width <= 0 || rect.height <= 0) continue;
    if (rect.y + rect.height / 2 < canvas.height / 2) insets.top = Math.max(insets.top, rect.y + rect.height + OVERLAY_GAP);
    else insets.bottom = Math.max(insets.bottom, canvas.height - rect.y + OVERLAY_GAP);
  }
  return insets;
}

/** The part of the world on screen, less the edges the overlays cover. */
export function visibleWorld(viewport: Viewport, canvas: Size, insets: Insets = EDGE): Rect {
  return {
    x: (insets.left - viewport.x) / viewport.zoom,
    y: (insets.top - viewport.y) / viewport.zoom,
    width: Math.max(0, (canvas.width - insets.left - insets.right) / viewport.zoom),
    height: Math.max(0, (canvas.height - insets.top - insets.bottom) / viewport.zoom),
  };
}

/**
 * The rectangles the lesson's cards cover with the tools above them, estimated from their data
 * (a text block is drawn as high as its text needs); the canvas passes what it measured instead
 * when it can.
 */
export function occupied(lesson: Lesson): Rect[] {
  const rects: Rect[] = [];
  const add = (position: Point, width: number, height: number) =>
    rects.push({ x: position.x, y: position.y - TOOLS_ABOVE, width, height: height + TOOLS_ABOVE });
  for (const block of lesson.blocks) add(block.position, block.width, Math.max(block.height ?? 0, 240));
  for (const bubble of Object.values(lesson.bubbles)) if (bubble.open) add(bubble.position, bubble.width, bubble.height);
  // An image is drawn at its width and about three quarters as high, with its caption.
  for (const image of lesson.images ?? []) add(image.position, image.width, image.width * 0.75 + 36);
  return rects;
}

function overlaps(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.width + GAP && b.x < a.x + a.width + GAP && a.y < b.y + b.height + GAP && b.y < a.y + a.height + GAP;
}

/**
 * Candidate top-left corners over `area` for a rectangle of `size`: `near` itself, a grid with
 * the far edges, and `extra` places (those inside the area).
 */
function candidates(area: Rect, size: Size, near: Point | undefined, step: number, extra: readonly Point[]): Point[] {
  const maxX = area.x + area.width - size.width;
  const maxY = area.y + area.height - size.height;
  if (maxX < area.x || maxY < area.y) return [];
  const xs: number[] = [];
  const ys: number[] = [];
  for (let x = area.x; x < maxX; x += step) xs.push(x);
  xs.push(maxX);
  for (let y = area.y; y < maxY; y += step) ys.push(y);
  ys.push(maxY);
  const points: Point[] = [];
  if (near) points.push({ x: Math.min(maxX, Math.max(area.x, near.x)), y: Math.min(maxY, Math.max(area.y, near.y)) });
  for (const y of ys) for (const x of xs) points.push({ x, y });
  for (const point of extra) if (point.x >= area.x && point.x <= maxX && point.y >= area.y && point.y <= maxY) points.push(point);
  return points;
}

/** The first free candidate in reading order, or the free one closest to `near` when given. */
function pick(area: Rect, size: Size, near: Point | undefined, free: (candidate: Rect) => boolean, step = STEP, extra: readonly Point[] = []): Point | null {
  let best: Point | null = null;
  let bestDistance = Infinity;
  for (const point of candidates(area, size, near, step, extra)) {
    if (!free({ ...point, ...size })) continue;
    if (!near) return point;
    const distance = Math.hypot(point.x - near.x, point.y - near.y);
    if (distance < bestDistance) {
      best = point;
      bestDistance = distance;
    }
  }
  return best;
}

/** Whether `inner` lies wholly inside `outer`. */
export function contains(outer: Rect, inner: Rect): boolean {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width && inner.y + inner.height <= outer.y + outer.height;
}

/**
 * The top-left corner for a new card of `size` (world coordinates), with its tools' strip above
 * it, clear of every rectangle in `taken`: the first such place inside `view`, scanning rows from
 * the top left, or the one closest to `near` when given (a bubble beside what it explains). A
 * view with no room left gives the clear place closest to its middle in the canvas onwards from
 * it (up to one view's width to the right and one view's height below), which the caller then
 * brings into view; only a neighbourhood full to the edges gives the middle of the view.
 */
export function freeSpot(view: Rect, size: Size, taken: readonly Rect[], near?: Point): Point {
  const tall = { width: size.width, height: size.height + TOOLS_ABOVE };
  const below = (point: Point): Point => ({ x: Math.round(point.x), y: Math.round(point.y + TOOLS_ABOVE) });
  const clear = (candidate: Rect) => !taken.some((rect) => overlaps(candidate, rect));
  const inside = pick(view, tall, near && { x: near.x, y: near.y - TOOLS_ABOVE }, clear);
  if (inside) return below(inside);
  const across = Math.max(view.width, tall.width);
  const down = Math.max(view.height, tall.height);
  // Onwards in reading order: to the right of the view and below it, never back above or left.
  const around = { x: view.x, y: view.y, width: view.width + across, height: view.height + down };
  const aim = near ? { x: near.x, y: near.y - TOOLS_ABOVE } : { x: view.x + (view.width - tall.width) / 2, y: view.y + (view.height - tall.height) / 2 };
  // Around the view the grid is coarser; the places just past each card's edges keep the packing tight.
  const edges = taken.flatMap((rect) => {
    const xs = [rect.x, rect.x + rect.width + GAP, rect.x - tall.width - GAP];
    const ys = [rect.y, rect.y + rect.height + GAP, rect.y - tall.height - GAP];
    return xs.flatMap((x) => ys.map((y) => ({ x, y })));
  });
  const nearby = pick(around, tall, aim, clear, STEP * 2, edges);
  if (nearby) return below(nearby);
  return {
    x: Math.round(view.x + Math.max(0, view.width - size.width) / 2),
    y: Math.round(view.y + Math.max(TOOLS_ABOVE, (view.height - size.height) / 2)),
  };
}

/**
 * Places several new cards one after another, each clear of the ones placed before it: the
 * positions of a set of images imported together.
 */
export function freeSpots(view: Rect, sizes: readonly Size[], taken: readonly Rect[], near?: Point): Point[] {
  const all = [...taken];
  return sizes.map((size) => {
    const spot = freeSpot(view, size, all, near);
    all.push({ x: spot.x, y: spot.y - TOOLS_ABOVE, width: size.width, height: size.height + TOOLS_ABOVE });
    return spot;
  });
}

/**
 * How far the view must move (world units) for `card` to lie inside it, as little as will do:
 * nothing when it already does; a card larger than the view is aligned with its top left.
 */
export function nudgeInto(view: Rect, card: Rect): Point {
  const along = (start: number, length: number, from: number, size: number) => {
    if (start < from || size > length) return start - from;
    if (start + size > from + length) return start + size - from - length;
    return 0;
  };
  return { x: along(card.x, view.width, view.x, card.width), y: along(card.y, view.height, view.y, card.height) };
}
