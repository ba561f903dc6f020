// Text blocks as objects on the canvas: adding one where the user points, deleting one (never the
// last), duplicating one. Pure functions over an immutable lesson; refusals are results, each with
// the text the user reads. Each change comes with its canvas history step.
import type { Block, Bubble, Lesson, Point, RichNode } from '../notebook/types';
import { forEachInlineAnchor } from './anchoring';
import { BLOCK_WIDTH, clamp, clampPoint } from './limits';
import type { CanvasStep } from './history';

/** A lesson holds 1 to 100 text blocks. */
export const MAX_BLOCKS = 100;
/** The width of a new text block; within 280 to 2000. */
export const NEW_BLOCK_WIDTH = 420;
/** How far a duplicate lands from its original, right and down. */
export const DUPLICATE_OFFSET = 36;

export const TOO_MANY_BLOCKS = 'Una lezione può contenere al massimo 100 blocchi di testo.';
export const LAST_BLOCK = 'Una lezione ha sempre almeno un blocco di testo: questo è l’ultimo e non può essere eliminato.';
export const BLOCK_MISSING = 'Blocco di testo non trovato.';

export type BlockChange<T extends Lesson> = { ok: true; lesson: T; step: CanvasStep } | { ok: false; message: string };

const refused = (message: string): { ok: false; message: string } => ({ ok: false, message });

/** A new, empty text block at `position` (its top-left corner). */
export function newBlock(id: string, title: string, position: Point, width = NEW_BLOCK_WIDTH): Block {
  return {
    id,
    title,
    position: clampPoint(position),
    width: clamp(width, BLOCK_WIDTH),
    content: { type: 'doc', content: [{ type: 'paragraph', content: [] }] },
  };
}

function without<T extends Lesson>(lesson: T, id: string): T {
  return { ...lesson, blocks: lesson.blocks.filter((block) => block.id !== id) };
}

/** Puts `block` back at `index` (or at the end), unless a block of that id is there already. */
function insertAt<T extends Lesson>(lesson: T, block: Block, index: number): T {
  if (lesson.blocks.some((item) => item.id === block.id)) return lesson;
  const blocks = [...lesson.blocks];
  blocks.splice(Math.min(index, blocks.length), 0, block);
  return { ...lesson, blocks };
}

/**
 * The step of a block that appeared: undo takes it away (keeping what was typed in it meanwhile,
 * so redo brings it back as it was).
 */
function addedStep(id: string, index: number, first: Block): CanvasStep {
  let kept = first;
  return {
    undo(lesson) {
      const current = lesson.blocks.find((block) => block.id === id);
      if (current === undefined || lesson.blocks.length <= 1) return lesson;
      kept = current;
      return without(lesson, id);
    },
    redo: (lesson) => (lesson.blocks.length >= MAX_BLOCKS ? lesson : insertAt(lesson, kept, index)),
  };
}

/** Adds `block` on top of the others. Refused at 100 blocks. */
export function addBlock<T extends Lesson>(lesson: T, block: Block): BlockChange<T> {
  if (lesson.blocks.length >= MAX_BLOCKS) return refused(TOO_MANY_BLOCKS);
  const index = lesson.blocks.length;
  return { ok: true, lesson: { ...lesson, blocks: [...lesson.blocks, block] }, step: addedStep(block.id, index, block) };
}

/**
 * The bubbles that only this block's anchors point to: deleting the block leaves them without
 * anchor, or takes them along when the user chooses so. Bubbles also pointed to from another
 * block or an image point are never among them.
 */
export function bubblesOnlyIn(lesson: Lesson, blockId: string): string[] {
  const inBlock = new Set<string>();
  const elsewhere = new Set<string>();
  for (const block of lesson.blocks) {
    const into = block.id === blockId ? inBlock : elsewhere;
    forEachInlineAnchor(block.content, (attrs) => {
      if (typeof attrs.bubbleId === 'string') into.add(attrs.bubbleId);
    });
  }
  for (const image of lesson.images ?? []) for (const anchor of image.anchors ?? []) elsewhere.add(anchor.bubbleId);
  return [...inBlock].filter((id) => !elsewhere.has(id) && Object.prototype.hasOwnProperty.call(lesson.bubbles, id));
}

/**
 * Deletes a block. Its bubbles (those only it points to) stay as bubbles without anchor, or go
 * with it when `withBubbles`. Refused for the last block.
 */
export function removeBlock<T extends Lesson>(lesson: T, id: string, withBubbles: boolean): BlockChange<T> {
  const index = lesson.blocks.findIndex((block) => block.id === id);
  if (index < 0) return refused(BLOCK_MISSING);
  if (lesson.blocks.length <= 1) return refused(LAST_BLOCK);
  const block = lesson.blocks[index]!;
  const gone: Bubble[] = withBubbles ? bubblesOnlyIn(lesson, id).map((bubbleId) => lesson.bubbles[bubbleId]!) : [];
  const drop = <L extends Lesson>(current: L): L => {
    if (current.blocks.length <= 1 || !current.blocks.some((item) => item.id === id)) return current;
    let next = without(current, id);
    if (gone.length > 0) {
      const bubbles = { ...next.bubbles };
      for (const bubble of gone) delete bubbles[bubble.id];
      next = { ...next, bubbles };
    }
    return next;
  };
  const step: CanvasStep = {
    undo(current) {
      let next = insertAt(current, block, index);
      if (gone.length > 0) {
        const bubbles = { ...next.bubbles };
        for (const bubble of gone) if (!Object.prototype.hasOwnProperty.call(bubbles, bubble.id)) bubbles[bubble.id] = bubble;
        next = { ...next, bubbles };
      }
      return next;
    },
    redo: drop,
  };
  return { ok: true, lesson: drop(lesson), step };
}

/** Copies rich text with new inline anchor ids; the copies point to the same bubbles. */
function withNewAnchorIds(node: RichNode, anchorId: () => string): RichNode {
  let next = node;
  if (node.type === 'inlineAnchor' && node.attrs) next = { ...next, attrs: { ...node.attrs, id: anchorId() } };
  if (Array.isArray(node.content)) next = { ...next, content: node.content.map((child) => withNewAnchorIds(child, anchorId)) };
  return next;
}

/**
 * A copy of a block just above the original in the drawing order, 36 px right and down of it or
 * where `place` moves that spot to (free canvas nearby); its anchors are new and point to the
 * same bubbles. Refused at 100 blocks.
 */
export function duplicateBlock<T extends Lesson>(
  lesson: T,
  id: string,
  copyId: string,
  anchorId: () => string,
  place: (source: Block, offset: Point) => Point = (_source, offset) => offset,
): BlockChange<T> {
  const index = lesson.blocks.findIndex((block) => block.id === id);
  if (index < 0) return refused(BLOCK_MISSING);
  if (lesson.blocks.length >= MAX_BLOCKS) return refused(TOO_MANY_BLOCKS);
  const source = lesson.blocks[index]!;
  const copy: Block = {
    ...source,
    id: copyId,
    position: clampPoint(place(source, { x: source.position.x + DUPLICATE_OFFSET, y: source.position.y + DUPLICATE_OFFSET })),
    content: withNewAnchorIds(source.content, anchorId),
  };
  const blocks = [...lesson.blocks];
  blocks.splice(index + 1, 0, copy);
  return { ok: true, lesson: { ...lesson, blocks }, step: addedStep(copyId, index + 1, copy) };
}
