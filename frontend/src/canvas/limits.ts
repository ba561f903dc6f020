// The size and position limits a lesson keeps: the canvas clamps every move and resize to them
// so that no edit can produce a lesson the document check would refuse.
import type { Point } from '../notebook/types';

export interface Range {
  min: number;
  max: number;
}

export const BLOCK_WIDTH: Range = { min: 280, max: 2000 };
export const BLOCK_HEIGHT: Range = { min: 180, max: 3000 };
export const BUBBLE_WIDTH: Range = { min: 260, max: 1600 };
export const BUBBLE_HEIGHT: Range = { min: 180, max: 1600 };
export const ZOOM: Range = { min: 0.35, max: 2 };
/** Coordinates stay strictly inside ±10,000,000. */
export const COORDINATE_LIMIT = 9_999_999;

/** Clamps to the range; anything not finite falls back to the low end. */
export function clamp(value: number, range: Range): number {
  if (!Number.isFinite(value)) return range.min;
  return Math.min(range.max, Math.max(range.min, value));
}

function clampCoordinate(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(COORDINATE_LIMIT, Math.max(-COORDINATE_LIMIT, value));
}

export function clampPoint(point: Point): Point {
  return { x: clampCoordinate(point.x), y: clampCoordinate(point.y) };
}
