// Image changes as steps of the canvas history: the lesson's `images` list before and after one
// change. A drag or resize records once, on release, from the list as it was when the gesture
// began.
import type { CanvasImage } from '../notebook/types';
import type { CanvasStep } from '../canvas/history';
import { setImages } from './operations';

export type Images = readonly CanvasImage[];

/** Whether two image lists draw and store the same thing. */
export function sameImages(a: Images, b: Images): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  return a.every((image, index) => image === b[index]) || JSON.stringify(a) === JSON.stringify(b);
}

/** The step from `before` to `after`; null when the lists are the same (nothing to record). */
export function imagesStep(before: Images, after: Images): CanvasStep | null {
  if (sameImages(before, after)) return null;
  return {
    undo: (lesson) => setImages(lesson, [...before]),
    redo: (lesson) => setImages(lesson, [...after]),
  };
}
