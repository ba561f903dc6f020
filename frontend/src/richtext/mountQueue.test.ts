import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

describe('building editors in slices', () => {
  let frames: (() => void)[] = [];
  let clock = 0;

  beforeEach(() => {
    frames = [];
    clock = 0;
    vi.stubGlobal('requestAnimationFrame', (callback: () => void) => frames.push(callback));
    vi.spyOn(performance, 'now').mockImplementation(() => clock);
    vi.resetModules();
  });

  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const frame = () => {
    const pending = frames;
    frames = [];
    for (const callback of pending) callback();
  };

  it('runs queued builds in later frames, each once, in order, about one frame of work per slice', async () => {
    const { enqueueMount } = await import('./mountQueue');
    const ran: number[] = [];
    for (let i = 0; i < 5; i += 1) {
      enqueueMount(() => {
        ran.push(i);
        clock += 5; // each build takes 5 ms
      });
    }
    expect(ran).toEqual([]);
    frame();
    expect(ran).toEqual([0, 1, 2]); // 0, 5, 10 ms started; 15 ms is past the slice
    frame();
    expect(ran).toEqual([0, 1, 2, 3, 4]);
    frame();
    expect(ran).toEqual([0, 1, 2, 3, 4]);
  });

  it('builds at once on demand and never twice; a cancelled build never runs', async () => {
    const { enqueueMount } = await import('./mountQueue');
    const ran: string[] = [];
    const first = enqueueMount(() => ran.push('first'));
    const second = enqueueMount(() => ran.push('second'));
    enqueueMount(() => ran.push('third'));
    first.now();
    first.now();
    second.cancel();
    second.now();
    expect(ran).toEqual(['first']);
    frame();
    expect(ran).toEqual(['first', 'third']);
  });
});
