// Anchors and the bubbles they point to: counts for the cards and the status bar, and the new
// bubble a freshly inserted anchor gets.
import type { Bubble, Lesson, Point, RichNode } from '../notebook/types';
import { clampPoint } from './limits';
import { newBubble, paragraphDoc } from '../notebook/bubbles';

/** Visits every inline anchor's attributes in a rich-text tree. */
export function forEachInlineAnchor(node: RichNode | undefined, visit: (attrs: Record<string, unknown>) => void): void {
  if (!node || typeof node !== 'object') return;
  if (node.type === 'inlineAnchor' && node.attrs) visit(node.attrs);
  if (Array.isArray(node.content)) for (const child of node.content) forEachInlineAnchor(child, visit);
}

export function inlineAnchorCount(content: RichNode): number {
  let count = 0;
  forEachInlineAnchor(content, () => {
    count += 1;
  });
  return count;
}

/** How many anchors (inline and image) point to each bubble id. */
export function anchorCounts(lesson: Lesson): Map<string, number> {
  const counts = new Map<string, number>();
  const add = (bubbleId: unknown) => {
    if (typeof bubbleId === 'string') counts.set(bubbleId, (counts.get(bubbleId) ?? 0) + 1);
  };
  for (const block of lesson.blocks) forEachInlineAnchor(block.content, (attrs) => add(attrs.bubbleId));
  for (const image of lesson.images ?? []) for (const anchor of image.anchors ?? []) add(anchor.bubbleId);
  return counts;
}

export interface BubbleSummary {
  total: number;
  unanchored: number;
  recovered: number;
}

export function summarizeBubbles(lesson: Lesson, counts: Map<string, number> = anchorCounts(lesson)): BubbleSummary {
  const bubbles = Object.values(lesson.bubbles);
  return {
    total: bubbles.length,
    unanchored: bubbles.filter((bubble) => !counts.has(bubble.id)).length,
    recovered: bubbles.filter((bubble) => bubble.recovered === true).length,
  };
}

/** Texts of a new bubble in the interface language. */
export interface NewBubbleTexts {
  title: string;
  body: string;
}

/**
 * Adds the bubble for a newly inserted anchor at `position` (a free place the canvas found), else
 * with the defaults of cascade index "number of bubbles already in the lesson": the first bubble
 * takes the plain default place and each later one steps down and right, so a new bubble never
 * lands exactly on the one before it. An existing bubble of that id is left as it is.
 */
export function addAnchorBubble<T extends Lesson>(lesson: T, bubbleId: string, texts: NewBubbleTexts, position?: Point): T {
  if (Object.prototype.hasOwnProperty.call(lesson.bubbles, bubbleId)) return lesson;
  const cascade = Object.keys(lesson.bubbles).length;
  const made = newBubble(bubbleId, cascade, texts.title, paragraphDoc(texts.body));
  const bubble: Bubble = position ? { ...made, position: clampPoint(position) } : made;
  return { ...lesson, bubbles: { ...lesson.bubbles, [bubbleId]: bubble } };
}
