// Where something new lands on the canvas when the user did not point at a place: in free space
// inside the visible area, clear of the toolbars at the edges and of every card already there.
import type { Lesson, Point } from '../notebook/types';
import type { Viewport } from './viewport';

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The size a new text block is given room for. */
export const NEW_CARD_SIZE = { width: 420, height: 200 };
/** Screen pixels kept clear along the canvas edges for the caption, toolbars and zoom bar. */
export const EDGE = { top: 64, right: 24, bottom: 72, left: 24 };
const GAP = 16;
const STEP = 24;

/** The part of the world on screen, less the edges the overlays cover. */
export function visibleWorld(viewport: Viewport, canvas: { width: number; height: number }): Rect {
  const left = (EDGE.left - viewport.x) / viewport.zoom;
  const top = (EDGE.top - viewport.y) / viewport.zoom;
  return {
    x: left,
    y: top,
    width: Math.max(0, (canvas.width - EDGE.left - EDGE.right) / viewport.zoom),
    height: Math.max(0, (canvas.height - EDGE.top - EDGE.bottom) / viewport.zoom),
  };
}

/**
 * The rectangles the lesson's cards cover, estimated from their data (a text block is drawn as
 * high as its text needs); the canvas passes what it measured instead when it can.
 */
export function occupied(lesson: Lesson): Rect[] {
  const rects: Rect[] = [];
  for (const block of lesson.blocks) rects.push({ ...block.position, width: block.width, height: Math.max(block.height ?? 0, 240) });
  for (const bubble of Object.values(lesson.bubbles)) {
    if (bubble.open) rects.push({ ...bubble.position, width: bubble.width, height: bubble.height });
  }
  // An image is drawn at its width and about three quarters as high, with its header and toolbar.
  for (const image of lesson.images ?? []) rects.push({ x: image.position.x, y: image.position.y - 44, width: image.width, height: image.width * 0.75 + 80 });
  return rects;
}

function overlaps(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.width + GAP && b.x < a.x + a.width + GAP && a.y < b.y + b.height + GAP && b.y < a.y + a.height + GAP;
}

/** A card's header strip: what must stay in reach (its title, handle and menu). */
export const HEADER_STRIP = 64;

const strip = (rect: Rect): Rect => ({ ...rect, height: Math.min(rect.height, HEADER_STRIP) });

function scan(view: Rect, size: { width: number; height: number }, free: (candidate: Rect) => boolean): Point | null {
  const maxX = view.x + view.width - size.width;
  const maxY = view.y + view.height - size.height;
  for (let y = view.y; y <= maxY; y += STEP) {
    for (let x = view.x; x <= maxX; x += STEP) {
      if (free({ x, y, width: size.width, height: size.height })) return { x: Math.round(x), y: Math.round(y) };
    }
  }
  return null;
}

/**
 * The top-left corner for a new card of `size` inside `view`, scanning rows from the top left:
 * the first place clear of every card; else the first place where the new card's header lies on
 * free canvas and no card's header is covered (the new card may lie over the lower part of
 * others); else the centre of the view.
 */
export function freeSpot(
  lesson: Lesson,
  view: Rect,
  size: { width: number; height: number } = NEW_CARD_SIZE,
  taken: readonly Rect[] = occupied(lesson),
): Point {
  const clear = scan(view, size, (candidate) => !taken.some((rect) => overlaps(candidate, rect)));
  if (clear) return clear;
  const headersFree = scan(view, { width: size.width, height: HEADER_STRIP }, (header) => {
    const card = { ...header, height: size.height };
    return !taken.some((rect) => overlaps(header, rect) || overlaps(card, strip(rect)));
  });
  if (headersFree) return headersFree;
  return {
    x: Math.round(view.x + Math.max(0, view.width - size.width) / 2),
    y: Math.round(view.y + Math.max(0, view.height - size.height) / 2),
  };
}
