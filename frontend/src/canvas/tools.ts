// Pointer tools as small state machines, free of the DOM: a press starts one (panning the
// background, moving a card by its header, or resizing with a handle), moves give the value to
// show, and the release gives the value to commit. Card movements are divided by the zoom;
// panning follows the pointer in screen pixels.
import type { Point } from '../notebook/types';
import type { CardRef } from './cards';
import { BLOCK_HEIGHT, BLOCK_WIDTH, BUBBLE_HEIGHT, BUBBLE_WIDTH, clamp, clampPoint } from './limits';
import type { Viewport } from './viewport';
import { panBy } from './viewport';

export interface Size {
  width: number;
  height: number;
}

/** Which dimensions a resize handle changes. */
export type Axes = 'width' | 'height' | 'both';

export type Tool =
  | { kind: 'idle' }
  | { kind: 'panning'; pointerId: number; origin: Point; start: Viewport; current: Viewport }
  | { kind: 'translating'; pointerId: number; card: CardRef; origin: Point; start: Point; zoom: number; current: Point }
  | {
      kind: 'resizing';
      pointerId: number;
      card: CardRef;
      axes: Axes;
      origin: Point;
      start: Size;
      zoom: number;
      current: Size;
    };

export const IDLE: Tool = { kind: 'idle' };

export function startPan(pointerId: number, origin: Point, viewport: Viewport): Tool {
  return { kind: 'panning', pointerId, origin, start: viewport, current: viewport };
}

export function startTranslate(pointerId: number, card: CardRef, origin: Point, position: Point, zoom: number): Tool {
  return { kind: 'translating', pointerId, card, origin, start: position, zoom, current: position };
}

/** `start` is the card's current drawn size (a block's height drag starts from what is drawn). */
export function startResize(pointerId: number, card: CardRef, axes: Axes, origin: Point, start: Size, zoom: number): Tool {
  return { kind: 'resizing', pointerId, card, axes, origin, start, zoom, current: start };
}

function sizeLimits(card: CardRef) {
  return card.kind === 'block'
    ? { width: BLOCK_WIDTH, height: BLOCK_HEIGHT }
    : { width: BUBBLE_WIDTH, height: BUBBLE_HEIGHT };
}

/** The tool after the pointer moved to `pointer`; other pointers are ignored. */
export function movePointer(tool: Tool, pointerId: number, pointer: Point): Tool {
  if (tool.kind === 'idle' || tool.pointerId !== pointerId) return tool;
  const dx = pointer.x - tool.origin.x;
  const dy = pointer.y - tool.origin.y;
  switch (tool.kind) {
    case 'panning':
      return { ...tool, current: panBy(tool.start, dx, dy) };
    case 'translating':
      return { ...tool, current: clampPoint({ x: tool.start.x + dx / tool.zoom, y: tool.start.y + dy / tool.zoom }) };
    case 'resizing': {
      const limits = sizeLimits(tool.card);
      const width = tool.axes === 'height' ? tool.start.width : clamp(tool.start.width + dx / tool.zoom, limits.width);
      const height = tool.axes === 'width' ? tool.start.height : clamp(tool.start.height + dy / tool.zoom, limits.height);
      return { ...tool, current: { width, height } };
    }
  }
}

/** Whether the tool belongs to this pointer (release and cancel of other pointers are ignored). */
export function owns(tool: Tool, pointerId: number): boolean {
  return tool.kind !== 'idle' && tool.pointerId === pointerId;
}

/** Whether the tool moved at all since the press (a plain click commits nothing). */
export function moved(tool: Tool): boolean {
  switch (tool.kind) {
    case 'idle':
      return false;
    case 'panning':
      return tool.current.x !== tool.start.x || tool.current.y !== tool.start.y;
    case 'translating':
      return tool.current.x !== tool.start.x || tool.current.y !== tool.start.y;
    case 'resizing':
      return tool.current.width !== tool.start.width || tool.current.height !== tool.start.height;
  }
}

/** Keyboard resizing of a handle: arrows change by 10, or by 50 with Shift on block handles. */
export function keyResize(
  card: CardRef,
  axes: Axes,
  key: string,
  shift: boolean,
  size: Size,
): Size | undefined {
  const step = card.kind === 'block' && shift ? 50 : 10;
  const limits = sizeLimits(card);
  let { width, height } = size;
  const canWidth = axes !== 'height';
  const canHeight = axes !== 'width';
  if (key === 'ArrowRight' && canWidth) width += step;
  else if (key === 'ArrowLeft' && canWidth) width -= step;
  else if (key === 'ArrowDown' && canHeight) height += step;
  else if (key === 'ArrowUp' && canHeight) height -= step;
  else return undefined;
  return { width: clamp(width, limits.width), height: clamp(height, limits.height) };
}
