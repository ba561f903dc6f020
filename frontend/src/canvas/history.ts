// The canvas's one undo history: images, text cards and bubbles as objects on the plane — adding,
// deleting, duplicating, moving, resizing and stacking them. Text typed inside a card is not here:
// each rich-text editor keeps its own history, so an undo on the canvas never takes back typing
// and an undo in a card never moves the canvas.
//
// A step knows how to take back and make again its own change, applied to the lesson as it is
// then; a step never replaces what other steps or the text editors own. One history per canvas:
// it starts empty whenever the lesson changes.
import type { Workspace } from '../notebook/types';

export const HISTORY_DEPTH = 100;

/** One change on the canvas, as it can be taken back and made again. */
export interface CanvasStep {
  undo(lesson: Workspace): Workspace;
  redo(lesson: Workspace): Workspace;
}

export class CanvasHistory {
  private past: CanvasStep[] = [];
  private future: CanvasStep[] = [];
  private readonly listeners = new Set<() => void>();

  get canUndo(): boolean {
    return this.past.length > 0;
  }

  get canRedo(): boolean {
    return this.future.length > 0;
  }

  get depth(): { past: number; future: number } {
    return { past: this.past.length, future: this.future.length };
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Records a change just made; the redo list is dropped, and the oldest step past the depth. */
  push(step: CanvasStep): void {
    this.past.push(step);
    if (this.past.length > HISTORY_DEPTH) this.past.shift();
    this.future = [];
    this.changed();
  }

  /** The step to take back now (moved to the redo list); undefined when there is none. */
  takeUndo(): CanvasStep | undefined {
    const step = this.past.pop();
    if (step !== undefined) {
      this.future.push(step);
      this.changed();
    }
    return step;
  }

  /** The step to make again now (moved back to the undo list); undefined when there is none. */
  takeRedo(): CanvasStep | undefined {
    const step = this.future.pop();
    if (step !== undefined) {
      this.past.push(step);
      if (this.past.length > HISTORY_DEPTH) this.past.shift();
      this.changed();
    }
    return step;
  }

  clear(): void {
    this.past = [];
    this.future = [];
    this.changed();
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
