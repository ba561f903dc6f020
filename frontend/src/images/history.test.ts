import { describe, expect, it } from 'vitest';
import type { CanvasImage } from '../notebook/types';
import { HISTORY_DEPTH, ImageHistory, sameImages } from './history';

const image = (id: string, x = 0): CanvasImage => ({
  id,
  assetId: '0'.repeat(64),
  position: { x, y: 0 },
  width: 200,
  layer: 3001,
  anchors: [],
});

describe('ImageHistory', () => {
  it('undo after a drag returns the image to where the drag began in one step', () => {
    const history = new ImageHistory();
    const start = [image('a', 0)];
    // A gesture changes the list many times without recording, then records once on release.
    let current = start;
    for (let x = 1; x <= 30; x += 1) current = [image('a', x)];
    expect(history.record(start, current)).toBe(true);
    expect(history.undo(current)).toBe(start);
    expect(history.canUndo).toBe(false);
    expect(history.redo(start)).toBe(current);
  });

  it.each([
    ['the same list', (list: CanvasImage[]) => list],
    ['an equal copy', (list: CanvasImage[]) => structuredClone(list)],
  ])('records nothing for %s', (_name, after) => {
    const history = new ImageHistory();
    const list = [image('a')];
    expect(history.record(list, after(list))).toBe(false);
    expect(history.depth).toEqual({ past: 0, future: 0 });
  });

  it('a new change clears the redo list', () => {
    const history = new ImageHistory();
    const a = [image('a', 0)];
    const b = [image('a', 1)];
    const c = [image('a', 2)];
    history.record(a, b);
    expect(history.undo(b)).toBe(a);
    expect(history.canRedo).toBe(true);
    history.record(a, c);
    expect(history.canRedo).toBe(false);
    expect(history.redo(c)).toBeUndefined();
  });

  it('keeps at most 100 snapshots, dropping the oldest', () => {
    const history = new ImageHistory();
    const lists = Array.from({ length: HISTORY_DEPTH + 6 }, (_, i) => [image('a', i)]);
    for (let i = 1; i < lists.length; i += 1) history.record(lists[i - 1]!, lists[i]!);
    expect(history.depth.past).toBe(HISTORY_DEPTH);
    let current = lists[lists.length - 1]!;
    let undone = 0;
    for (let previous = history.undo(current); previous !== undefined; previous = history.undo(current)) {
      current = previous as CanvasImage[];
      undone += 1;
    }
    expect(undone).toBe(HISTORY_DEPTH);
    // The five oldest states are gone: the furthest undo reaches the sixth.
    expect(current[0]!.position.x).toBe(5);
  });

  it('walks back and forth through several changes', () => {
    const history = new ImageHistory();
    const states = [[], [image('a')], [image('a'), image('b')], [image('b')]];
    for (let i = 1; i < states.length; i += 1) history.record(states[i - 1]!, states[i]!);
    expect(history.undo(states[3]!)).toBe(states[2]);
    expect(history.undo(states[2]!)).toBe(states[1]);
    expect(history.redo(states[1]!)).toBe(states[2]);
    expect(history.redo(states[2]!)).toBe(states[3]);
    expect(history.redo(states[3]!)).toBeUndefined();
  });

  it('compares lists by content', () => {
    expect(sameImages([image('a')], [image('a')])).toBe(true);
    expect(sameImages([image('a')], [image('b')])).toBe(false);
    expect(sameImages([image('a')], [image('a'), image('b')])).toBe(false);
  });
});
