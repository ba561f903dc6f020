// The endless plane's view: a pan offset in screen pixels and a zoom. The world layer is drawn
// translated by the offset and scaled by the zoom, so a world point w shows at offset + w × zoom.
import type { Point } from '../notebook/types';
import { ZOOM, clamp, clampPoint } from './limits';

export interface Viewport {
  x: number;
  y: number;
  zoom: number;
}

export const HOME: Viewport = { x: 0, y: 0, zoom: 1 };
export const BUTTON_FACTOR = 1.2;
export const WHEEL_RATE = 0.002;
export const GRID_CELL = 24;

export function screenToWorld(viewport: Viewport, point: Point): Point {
  return { x: (point.x - viewport.x) / viewport.zoom, y: (point.y - viewport.y) / viewport.zoom };
}

export function worldToScreen(viewport: Viewport, point: Point): Point {
  return { x: viewport.x + point.x * viewport.zoom, y: viewport.y + point.y * viewport.zoom };
}

/**
 * Zooms to `zoom` (clamped) keeping the world point under `pivot` (a point in canvas pixels) in
 * place: x' = p − (p − x) × zoom'/zoom.
 */
export function zoomAround(viewport: Viewport, pivot: Point, zoom: number): Viewport {
  const next = clamp(zoom, ZOOM);
  if (next === viewport.zoom) return viewport;
  const ratio = next / viewport.zoom;
  const offset = clampPoint({ x: pivot.x - (pivot.x - viewport.x) * ratio, y: pivot.y - (pivot.y - viewport.y) * ratio });
  return { ...offset, zoom: next };
}

/** One wheel step: zoom' = zoom × e^(−0.002 × delta) around the pointer. */
export function wheelZoom(viewport: Viewport, pointer: Point, delta: number): Viewport {
  if (!Number.isFinite(delta)) return viewport;
  return zoomAround(viewport, pointer, viewport.zoom * Math.exp(-WHEEL_RATE * delta));
}

/** The zoom buttons: ÷ 1.2 or × 1.2 around the canvas centre. */
export function stepZoom(viewport: Viewport, centre: Point, direction: 'in' | 'out'): Viewport {
  const factor = direction === 'in' ? BUTTON_FACTOR : 1 / BUTTON_FACTOR;
  return zoomAround(viewport, centre, viewport.zoom * factor);
}

/** The offset follows the pointer's movement in screen pixels. */
export function panBy(start: Viewport, dx: number, dy: number): Viewport {
  return { ...clampPoint({ x: start.x + dx, y: start.y + dy }), zoom: start.zoom };
}

export function zoomPercent(viewport: Viewport): number {
  return Math.round(viewport.zoom * 100);
}

/** The background grid: origin at the pan offset, cells of 24 × zoom pixels. */
export function gridGeometry(viewport: Viewport): { size: number; offsetX: number; offsetY: number } {
  return { size: GRID_CELL * viewport.zoom, offsetX: viewport.x, offsetY: viewport.y };
}

export function sameViewport(a: Viewport, b: Viewport): boolean {
  return a.x === b.x && a.y === b.y && a.zoom === b.zoom;
}

export const KEY_PAN = 40;
export const KEY_PAN_FAST = 200;

/**
 * The keyboard on the focused canvas: arrows pan (Shift for long steps), "+" and "-" zoom around
 * the centre, "0" resets the view. Returns undefined for keys the canvas does not use.
 */
export function keyViewport(viewport: Viewport, key: string, shift: boolean, centre: Point): Viewport | undefined {
  const step = shift ? KEY_PAN_FAST : KEY_PAN;
  switch (key) {
    case 'ArrowLeft':
      return panBy(viewport, step, 0);
    case 'ArrowRight':
      return panBy(viewport, -step, 0);
    case 'ArrowUp':
      return panBy(viewport, 0, step);
    case 'ArrowDown':
      return panBy(viewport, 0, -step);
    case '+':
    case '=':
      return stepZoom(viewport, centre, 'in');
    case '-':
      return stepZoom(viewport, centre, 'out');
    case '0':
      return HOME;
    default:
      return undefined;
  }
}

/** How close to the canvas edges a revealed card may sit before the view moves. */
export const REVEAL_MARGIN = { top: 40, side: 20, bottom: 20 };

/**
 * The view that shows a revealed card: unchanged (undefined) when the card already lies inside the
 * canvas with the reveal margins, otherwise the card's centre put at the canvas centre with the
 * zoom kept (within its range). `card` is in world coordinates, `canvas` the canvas size in screen pixels.
 */
export function revealViewport(
  viewport: Viewport,
  card: { x: number; y: number; width: number; height: number },
  canvas: { width: number; height: number },
): Viewport | undefined {
  const zoom = clamp(viewport.zoom, ZOOM);
  const view = zoom === viewport.zoom ? viewport : { ...viewport, zoom };
  const topLeft = worldToScreen(view, card);
  const right = topLeft.x + card.width * zoom;
  const bottom = topLeft.y + card.height * zoom;
  const inside =
    topLeft.x >= REVEAL_MARGIN.side &&
    topLeft.y >= REVEAL_MARGIN.top &&
    right <= canvas.width - REVEAL_MARGIN.side &&
    bottom <= canvas.height - REVEAL_MARGIN.bottom;
  if (inside) return undefined;
  const centre = { x: card.x + card.width / 2, y: card.y + card.height / 2 };
  const offset = clampPoint({ x: canvas.width / 2 - centre.x * zoom, y: canvas.height / 2 - centre.y * zoom });
  return { ...offset, zoom };
}

/** A rectangle of the world, in world pixels. */
export interface WorldRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The smallest rectangle holding every one of `rects`; null when there is none. */
export function boundsOf(rects: readonly WorldRect[]): WorldRect | null {
  if (rects.length === 0) return null;
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const rect of rects) {
    left = Math.min(left, rect.x);
    top = Math.min(top, rect.y);
    right = Math.max(right, rect.x + rect.width);
    bottom = Math.max(bottom, rect.y + rect.height);
  }
  return { x: left, y: top, width: right - left, height: bottom - top };
}

/**
 * The largest zoom up to 100 % (within the zoom range, in whole percents) that shows `content`
 * whole in the part of the canvas the insets leave, centred there; where even the least zoom is
 * too large, the content's top stays in view. Null when there is nothing to fit or no room.
 */
function centredFit(content: WorldRect, canvas: { width: number; height: number }, insets: Insets): Viewport | null {
  const width = canvas.width - insets.left - insets.right;
  const height = canvas.height - insets.top - insets.bottom;
  if (width <= 0 || height <= 0 || content.width <= 0 || content.height <= 0) return null;
  const zoom = clamp(Math.floor(Math.min(1, width / content.width, height / content.height) * 100) / 100, ZOOM);
  return {
    ...clampPoint({
      x: Math.round(insets.left + (width - content.width * zoom) / 2 - content.x * zoom),
      y: Math.round(insets.top + Math.max(0, (height - content.height * zoom) / 2) - content.y * zoom),
    }),
    zoom,
  };
}

interface Insets {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

/**
 * The view that shows `content` (a world rectangle) whole in the part of the canvas its insets
 * leave: HOME when that part has room for it at full size, else the largest zoom (within the zoom
 * range, in whole percents) that fits it, centred in that part.
 */
export function fitViewport(content: WorldRect, canvas: { width: number; height: number }, insets: Insets): Viewport {
  const width = canvas.width - insets.left - insets.right;
  const height = canvas.height - insets.top - insets.bottom;
  // Room enough at full size: the view the lesson opened with stays (a window a little too small
  // shows it at the edge rather than moved).
  if (content.width <= width && content.height <= height) return HOME;
  return centredFit(content, canvas, insets) ?? HOME;
}

/**
 * "Fit the lesson": everything the lesson shows (`content`, null when it shows nothing) whole and
 * centred, never larger than 100 %. An empty lesson, or a canvas with no room, goes home.
 */
export function fitLessonViewport(content: WorldRect | null, canvas: { width: number; height: number }, insets: Insets): Viewport {
  return (content && centredFit(content, canvas, insets)) ?? HOME;
}

/** 100 %, keeping the world point at `centre` (the middle of the canvas) where it is. */
export function actualSize(viewport: Viewport, centre: Point): Viewport {
  return zoomAround(viewport, centre, 1);
}
