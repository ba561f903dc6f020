// The undo history of canvas images: snapshots of the lesson's `images` list. Every change made
// through the image-changing step records the list as it was before, when it differs from the
// list after; a drag or resize records once, on release, from the list as it was when the
// gesture began. One history per canvas: it starts empty whenever the lesson changes.
import type { CanvasImage } from '../notebook/types';

export const HISTORY_DEPTH = 100;

export type Images = readonly CanvasImage[];

/** Whether two image lists draw and store the same thing. */
export function sameImages(a: Images, b: Images): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  return a.every((image, index) => image === b[index]) || JSON.stringify(a) === JSON.stringify(b);
}

export class ImageHistory {
  private past: Images[] = [];
  private future: Images[] = [];

  get canUndo(): boolean {
    return this.past.length > 0;
  }

  get canRedo(): boolean {
    return this.future.length > 0;
  }

  get depth(): { past: number; future: number } {
    return { past: this.past.length, future: this.future.length };
  }

  /** Records a change from `before` to `after`; returns whether anything was recorded. */
  record(before: Images, after: Images): boolean {
    if (sameImages(before, after)) return false;
    this.past.push(before);
    if (this.past.length > HISTORY_DEPTH) this.past.shift();
    this.future = [];
    return true;
  }

  /** The list to apply for an undo, given the list shown now; undefined when there is none. */
  undo(current: Images): Images | undefined {
    const previous = this.past.pop();
    if (previous === undefined) return undefined;
    this.future.push(current);
    return previous;
  }

  redo(current: Images): Images | undefined {
    const next = this.future.pop();
    if (next === undefined) return undefined;
    this.past.push(current);
    if (this.past.length > HISTORY_DEPTH) this.past.shift();
    return next;
  }

  clear(): void {
    this.past = [];
    this.future = [];
  }
}
