// Connection lines between anchors and their open bubbles, in world coordinates: each runs from
// the anchor's centre to (bubble x, bubble y + 24) as a cubic curve whose control points lie 90 px
// right of the start and 90 px left of the end.
import type { Bubble, Point } from '../notebook/types';

export const LINE_TARGET_DROP = 24;
export const LINE_BEND = 90;

export interface Line {
  /** The anchor element's id (inline anchor or image point) — stable across frames. */
  key: string;
  bubbleId: string;
  from: Point;
  to: Point;
}

/** A rectangle as the browser reports it (screen pixels). */
export interface ScreenRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** An anchor's centre in world coordinates, given the world layer's screen origin and the zoom. */
export function anchorCentre(anchor: ScreenRect, layerOrigin: Point, zoom: number): Point {
  return {
    x: (anchor.left + anchor.width / 2 - layerOrigin.x) / zoom,
    y: (anchor.top + anchor.height / 2 - layerOrigin.y) / zoom,
  };
}

export function lineTarget(bubble: Bubble): Point {
  return { x: bubble.position.x, y: bubble.position.y + LINE_TARGET_DROP };
}

/** The SVG path of one line. */
export function curvePath(from: Point, to: Point): string {
  const r = (value: number) => Math.round(value * 10) / 10;
  return (
    `M ${r(from.x)} ${r(from.y)} ` +
    `C ${r(from.x + LINE_BEND)} ${r(from.y)}, ${r(to.x - LINE_BEND)} ${r(to.y)}, ${r(to.x)} ${r(to.y)}`
  );
}

export interface RenderedAnchor {
  key: string;
  bubbleId: string;
  rect: ScreenRect;
}

/** The lines to draw: one per rendered anchor whose bubble exists and is open. */
export function computeLines(
  anchors: readonly RenderedAnchor[],
  bubbles: Readonly<Record<string, Bubble>>,
  layerOrigin: Point,
  zoom: number,
): Line[] {
  const lines: Line[] = [];
  for (const anchor of anchors) {
    const bubble = Object.prototype.hasOwnProperty.call(bubbles, anchor.bubbleId) ? bubbles[anchor.bubbleId] : undefined;
    if (!bubble || !bubble.open) continue;
    lines.push({
      key: anchor.key,
      bubbleId: anchor.bubbleId,
      from: anchorCentre(anchor.rect, layerOrigin, zoom),
      to: lineTarget(bubble),
    });
  }
  return lines;
}

/** Whether two line lists draw the same picture (avoids a render when nothing moved). */
export function sameLines(a: readonly Line[], b: readonly Line[]): boolean {
  if (a.length !== b.length) return false;
  return a.every((line, i) => {
    const other = b[i]!;
    return (
      line.key === other.key &&
      line.bubbleId === other.bubbleId &&
      Math.abs(line.from.x - other.from.x) < 0.05 &&
      Math.abs(line.from.y - other.from.y) < 0.05 &&
      line.to.x === other.to.x &&
      line.to.y === other.to.y
    );
  });
}
