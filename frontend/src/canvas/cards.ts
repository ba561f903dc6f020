// Cards on the plane: text blocks and bubbles. Every operation is a pure function over an
// immutable lesson and returns the lesson itself when nothing changes, so views can compare by
// identity and an unchanged card never re-renders.
import type { Block, Bubble, Lesson, Point, RichNode } from '../notebook/types';
import { BLOCK_HEIGHT, BLOCK_WIDTH, BUBBLE_HEIGHT, BUBBLE_WIDTH, clamp, clampPoint } from './limits';
import type { Viewport } from './viewport';
import { sameViewport } from './viewport';
import type { CanvasStep } from './history';

/** Which card: a text block by id, a bubble by key, or a canvas image by id. */
export interface CardRef {
  kind: 'block' | 'bubble' | 'image';
  id: string;
}

export function sameCard(a: CardRef | null, b: CardRef | null): boolean {
  return a === b || (a !== null && b !== null && a.kind === b.kind && a.id === b.id);
}

function hasBubble(lesson: Lesson, id: string): boolean {
  return Object.prototype.hasOwnProperty.call(lesson.bubbles, id);
}

function changeBlock<T extends Lesson>(lesson: T, id: string, change: (block: Block) => Block): T {
  let changed = false;
  const blocks = lesson.blocks.map((block) => {
    if (block.id !== id) return block;
    const next = change(block);
    changed ||= next !== block;
    return next;
  });
  return changed ? { ...lesson, blocks } : lesson;
}

function changeBubble<T extends Lesson>(lesson: T, id: string, change: (bubble: Bubble) => Bubble): T {
  if (!hasBubble(lesson, id)) return lesson;
  const bubble = lesson.bubbles[id]!;
  const next = change(bubble);
  return next === bubble ? lesson : { ...lesson, bubbles: { ...lesson.bubbles, [id]: next } };
}

function samePoint(a: Point, b: Point): boolean {
  return a.x === b.x && a.y === b.y;
}

/** Puts a card at a world position (clamped inside the coordinate limits). */
export function moveCard<T extends Lesson>(lesson: T, card: CardRef, position: Point): T {
  const target = clampPoint(position);
  const move = <C extends { position: Point }>(item: C): C =>
    samePoint(item.position, target) ? item : { ...item, position: target };
  return card.kind === 'block' ? changeBlock(lesson, card.id, move) : changeBubble(lesson, card.id, move);
}

/**
 * Sets a text block's width and minimum height, each clamped to its range. `height` undefined
 * keeps the block's current minimum (or its absence).
 */
export function resizeBlock<T extends Lesson>(lesson: T, id: string, size: { width?: number; height?: number }): T {
  return changeBlock(lesson, id, (block) => {
    const width = size.width === undefined ? block.width : clamp(size.width, BLOCK_WIDTH);
    const height = size.height === undefined ? block.height : clamp(size.height, BLOCK_HEIGHT);
    if (width === block.width && height === block.height) return block;
    const next: Block = { ...block, width };
    if (height !== undefined) next.height = height;
    return next;
  });
}

export function resizeBubble<T extends Lesson>(lesson: T, id: string, size: { width: number; height: number }): T {
  return changeBubble(lesson, id, (bubble) => {
    const width = clamp(size.width, BUBBLE_WIDTH);
    const height = clamp(size.height, BUBBLE_HEIGHT);
    return width === bubble.width && height === bubble.height ? bubble : { ...bubble, width, height };
  });
}

export function setBubbleOpen<T extends Lesson>(lesson: T, id: string, open: boolean): T {
  return changeBubble(lesson, id, (bubble) => (bubble.open === open ? bubble : { ...bubble, open }));
}

export function setBubbleTitle<T extends Lesson>(lesson: T, id: string, title: string): T {
  return changeBubble(lesson, id, (bubble) => (bubble.title === title ? bubble : { ...bubble, title }));
}

export function clearRecovered<T extends Lesson>(lesson: T, id: string): T {
  return changeBubble(lesson, id, (bubble) => {
    if (bubble.recovered === undefined) return bubble;
    const { recovered: _recovered, ...rest } = bubble;
    return rest as Bubble;
  });
}

export function setBlockContent<T extends Lesson>(lesson: T, id: string, content: RichNode): T {
  return changeBlock(lesson, id, (block) => (block.content === content ? block : { ...block, content }));
}

export function setBubbleContent<T extends Lesson>(lesson: T, id: string, content: RichNode): T {
  return changeBubble(lesson, id, (bubble) => (bubble.content === content ? bubble : { ...bubble, content }));
}

export function setViewport<T extends Lesson>(lesson: T, viewport: Viewport): T {
  return sameViewport(lesson.viewport, viewport) ? lesson : { ...lesson, viewport: { ...viewport } };
}

export function setShowLines<T extends Lesson>(lesson: T, showLines: boolean): T {
  return lesson.showLines === showLines ? lesson : { ...lesson, showLines };
}

/** The result of toggling a bubble from one of its anchors. */
export interface Toggle<T> {
  lesson: T;
  /** The card to select afterwards: the bubble when it opened, null when it closed. */
  selected: CardRef | null;
}

/**
 * Flips a bubble's `open`. Closing is refused (the lesson comes back unchanged and `selected`
 * is undefined) while image jobs run, since they may still write into the bubble.
 */
export function toggleBubble<T extends Lesson>(lesson: T, id: string, imageJobsRunning: boolean): Toggle<T> | undefined {
  if (!hasBubble(lesson, id)) return undefined;
  const bubble = lesson.bubbles[id]!;
  if (bubble.open && imageJobsRunning) return undefined;
  const open = !bubble.open;
  return { lesson: setBubbleOpen(lesson, id, open), selected: open ? { kind: 'bubble', id } : null };
}

/** Where a card is and how large: what moving and resizing change. */
export interface Geometry {
  position: Point;
  width: number;
  /** A block's minimum height (absent: none) or a bubble's height. */
  height: number | undefined;
}

/** The geometry of a text block or bubble, or undefined when the lesson has no such card. */
export function geometryOf(lesson: Lesson, card: CardRef): Geometry | undefined {
  const item =
    card.kind === 'block' ? lesson.blocks.find((block) => block.id === card.id) : card.kind === 'bubble' && hasBubble(lesson, card.id) ? lesson.bubbles[card.id] : undefined;
  return item ? { position: item.position, width: item.width, height: item.height } : undefined;
}

function sameGeometry(a: Geometry, b: Geometry): boolean {
  return samePoint(a.position, b.position) && a.width === b.width && a.height === b.height;
}

function placeCard<T extends Lesson>(lesson: T, card: CardRef, geometry: Geometry): T {
  const apply = <C extends { position: Point; width: number; height?: number }>(item: C): C => {
    if (sameGeometry({ position: item.position, width: item.width, height: item.height }, geometry)) return item;
    const next = { ...item, position: geometry.position, width: geometry.width };
    if (geometry.height === undefined) delete next.height;
    else next.height = geometry.height;
    return next;
  };
  if (card.kind === 'block') return changeBlock(lesson, card.id, apply);
  // A bubble always has a height.
  if (geometry.height === undefined) return lesson;
  return changeBubble(lesson, card.id, apply);
}

/**
 * The canvas history step of a card moved or resized from `before` to `after`; null when nothing
 * changed. Only the card's place and size go back: its text, title and bubbles stay as they are.
 */
export function geometryStep(card: CardRef, before: Geometry | undefined, after: Geometry | undefined): CanvasStep | null {
  if (before === undefined || after === undefined || sameGeometry(before, after)) return null;
  return { undo: (lesson) => placeCard(lesson, card, before), redo: (lesson) => placeCard(lesson, card, after) };
}
