import { describe, expect, it } from 'vitest';
import type { CanvasImage, Workspace } from '../notebook/types';
import { CanvasHistory, HISTORY_DEPTH } from '../canvas/history';
import { imagesStep, sameImages, type Images } from './history';

const image = (id: string, x = 0): CanvasImage => ({
  id,
  assetId: '0'.repeat(64),
  position: { x, y: 0 },
  width: 200,
  layer: 3001,
  anchors: [],
});

/** A lesson reduced to what image steps touch, walked through the history like the canvas does. */
function canvas(images: Images) {
  const history = new CanvasHistory();
  let lesson = { images: [...images] } as unknown as Workspace;
  return {
    history,
    get images() {
      return lesson.images as Images;
    },
    record(after: Images): boolean {
      const step = imagesStep(lesson.images ?? [], after);
      lesson = { ...lesson, images: [...after] };
      if (step) history.push(step);
      return step !== null;
    },
    undo(): boolean {
      const step = history.takeUndo();
      if (step) lesson = step.undo(lesson);
      return step !== undefined;
    },
    redo(): boolean {
      const step = history.takeRedo();
      if (step) lesson = step.redo(lesson);
      return step !== undefined;
    },
  };
}

describe('image steps in the canvas history', () => {
  it('undo after a drag returns the image to where the drag began in one step', () => {
    const c = canvas([image('a', 0)]);
    // A gesture changes the position many times without recording, then records once on release.
    expect(c.record([image('a', 30)])).toBe(true);
    expect(c.undo()).toBe(true);
    expect(c.images[0]!.position.x).toBe(0);
    expect(c.history.canUndo).toBe(false);
    expect(c.redo()).toBe(true);
    expect(c.images[0]!.position.x).toBe(30);
  });

  it.each([
    ['the same list', (list: Images) => list],
    ['an equal copy', (list: Images) => structuredClone(list)],
  ])('records nothing for %s', (_name, after) => {
    const list = [image('a')];
    expect(imagesStep(list, after(list))).toBeNull();
  });

  it('a new change clears the redo list', () => {
    const c = canvas([image('a', 0)]);
    c.record([image('a', 1)]);
    c.undo();
    expect(c.history.canRedo).toBe(true);
    c.record([image('a', 2)]);
    expect(c.history.canRedo).toBe(false);
    expect(c.redo()).toBe(false);
  });

  it('keeps at most 100 steps, dropping the oldest', () => {
    const c = canvas([image('a', 0)]);
    for (let x = 1; x <= HISTORY_DEPTH + 5; x += 1) c.record([image('a', x)]);
    expect(c.history.depth.past).toBe(HISTORY_DEPTH);
    let undone = 0;
    while (c.undo()) undone += 1;
    expect(undone).toBe(HISTORY_DEPTH);
    // The five oldest states are gone: the furthest undo reaches the fifth.
    expect(c.images[0]!.position.x).toBe(5);
  });

  it('walks back and forth through several changes', () => {
    const c = canvas([]);
    c.record([image('a')]);
    c.record([image('a'), image('b')]);
    c.record([image('b')]);
    const ids = () => c.images.map((item) => item.id).join(',');
    c.undo();
    expect(ids()).toBe('a,b');
    c.undo();
    expect(ids()).toBe('a');
    c.redo();
    expect(ids()).toBe('a,b');
    c.redo();
    expect(ids()).toBe('b');
    expect(c.redo()).toBe(false);
  });

  it('compares lists by content', () => {
    expect(sameImages([image('a')], [image('a')])).toBe(true);
    expect(sameImages([image('a')], [image('b')])).toBe(false);
    expect(sameImages([image('a')], [image('a'), image('b')])).toBe(false);
  });
});
