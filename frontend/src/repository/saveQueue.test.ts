import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SaveQueue, SWITCH_WHILE_DIRTY, type Saver } from './saveQueue';
import { settle } from '../testing/fakeHost';

// Runs on the fake clock: `settle` plays every pending timer, so a check that nothing happened
// still holds however late it would have happened.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

interface Sent {
  value: string;
  revision: number;
  settle(error?: unknown): void;
}

/** A saver whose saves stay open until the test settles them. */
function controlledSaver() {
  const sent: Sent[] = [];
  const saver: Saver<string> = (value, revision, _allocate, committed) =>
    new Promise<void>((resolve, reject) => {
      sent.push({
        value,
        revision,
        settle(error?: unknown) {
          if (error === undefined) {
            committed(revision);
            resolve();
          } else reject(error);
        },
      });
    });
  return { sent, saver };
}

describe('SaveQueue', () => {
  it('coalesces edits made while a save is in flight and keeps revisions strictly increasing', async () => {
    const { sent, saver } = controlledSaver();
    const queue = new SaveQueue(saver);
    queue.enqueue('a');
    const flush = queue.flush();
    expect(queue.flush()).toBe(flush);
    await settle();
    expect(sent.map((s) => [s.value, s.revision])).toEqual([['a', 1]]);

    queue.enqueue('b');
    queue.enqueue('c');
    sent[0]!.settle();
    await settle();
    // Only the newest snapshot is sent, under the newest revision.
    expect(sent.map((s) => [s.value, s.revision])).toEqual([
      ['a', 1],
      ['c', 3],
    ]);
    sent[1]!.settle();
    await flush;
    expect(queue.dirty).toBe(false);
    expect(queue.savedRevision).toBe(3);
  });

  it('keeps a failed change, and the next flush retries it with a new revision', async () => {
    const { sent, saver } = controlledSaver();
    const queue = new SaveQueue(saver);
    queue.enqueue('a');
    const first = queue.flush();
    await settle();
    sent[0]!.settle('[VL_DISK_FULL] x');
    await expect(first).rejects.toBe('[VL_DISK_FULL] x');
    expect(queue.dirty).toBe(true);
    expect(queue.pendingEntry).toEqual({ value: 'a', revision: 1 });

    // A new edit replaces the failed snapshot: it holds everything the failed one held.
    queue.enqueue('ab');
    const second = queue.flush();
    await settle();
    expect(sent[1]).toMatchObject({ value: 'ab', revision: 2 });
    sent[1]!.settle();
    await second;
    expect(queue.savedRevision).toBe(2);
    expect(queue.dirty).toBe(false);
  });

  it('does not put a failed snapshot back over a newer one that arrived meanwhile', async () => {
    const { sent, saver } = controlledSaver();
    const queue = new SaveQueue(saver);
    queue.enqueue('old');
    const flush = queue.flush();
    await settle();
    queue.enqueue('new');
    sent[0]!.settle('boom');
    await expect(flush).rejects.toBe('boom');
    expect(queue.pendingEntry).toEqual({ value: 'new', revision: 2 });
  });

  it('ignores the late answer of a save from before a restart', async () => {
    const { sent, saver } = controlledSaver();
    const queue = new SaveQueue(saver);
    queue.enqueue('old session');
    const flush = queue.flush();
    await settle();
    queue.restart();
    queue.enqueue('new session');
    sent[0]!.settle();
    await flush;
    expect(queue.savedRevision).toBe(0);
    expect(queue.pendingEntry).toEqual({ value: 'new session', revision: 1 });
    expect(queue.dirty).toBe(true);
  });

  it('renumbers a snapshot whose revision was overtaken by a partly committed save', async () => {
    const revisions: number[][] = [];
    let fail = true;
    const queue = new SaveQueue<string>(async (_value, revision, allocate, committed) => {
      const used = [revision];
      committed(revision);
      if (fail) {
        fail = false;
        used.push(allocate());
        revisions.push(used);
        throw 'second patch failed';
      }
      revisions.push(used);
    });
    queue.enqueue('big change');
    await expect(queue.flush()).rejects.toBe('second patch failed');
    expect(queue.savedRevision).toBe(1);
    await queue.flush();
    expect(revisions).toEqual([[1, 2], [3]]);
    expect(queue.savedRevision).toBe(3);
    expect(queue.dirty).toBe(false);
  });

  it('waits for running jobs, saves past a failed one, reruns it only when asked, and forgets a cancelled one', async () => {
    const order: string[] = [];
    const queue = new SaveQueue<string>(async (value, revision, _allocate, committed) => {
      order.push(`save ${value}`);
      committed(revision);
    });
    let attempts = 0;
    let cancelled = false;
    const job = queue.track(
      async () => {
        attempts += 1;
        order.push(`job ${attempts}`);
        if (attempts < 3) throw `import failed ${attempts}`;
      },
      () => (cancelled = true),
    );
    queue.enqueue('edit');
    // The failed import holds back only itself: the edit is saved.
    await queue.flush();
    expect(order).toEqual(['job 1', 'save edit']);
    expect(queue.snapshotsSaved).toBe(true);
    expect(queue.dirty).toBe(true);
    expect(queue.failedJobs).toEqual([job]);
    expect(job.failed).toBe('import failed 1');

    // A flush alone does not run it again; a retry does, and the next flush waits for it.
    queue.enqueue('edit 2');
    await queue.flush();
    expect(attempts).toBe(1);
    queue.retryFailed();
    await queue.flush();
    expect(job.failed).toBe('import failed 2');
    queue.retryFailed();
    await queue.flush();
    expect(order).toEqual(['job 1', 'save edit', 'save edit 2', 'job 2', 'job 3']);
    expect(queue.taskCount).toBe(0);
    expect(queue.dirty).toBe(false);

    const stuck = queue.track(() => Promise.reject('never'), () => (cancelled = true));
    await queue.flush();
    expect(queue.failedJobs).toEqual([stuck]);
    queue.cancel(stuck);
    expect(cancelled).toBe(true);
    expect(queue.dirty).toBe(false);
    expect(job.failed).toBeUndefined();
  });

  it('refuses an archive switch while anything is unsaved or in flight', async () => {
    const { sent, saver } = controlledSaver();
    const queue = new SaveQueue(saver);
    queue.reset();
    queue.enqueue('x');
    expect(() => queue.reset()).toThrow(SWITCH_WHILE_DIRTY);
    const flush = queue.flush();
    await settle();
    expect(() => queue.reset()).toThrow(SWITCH_WHILE_DIRTY);
    sent[0]!.settle();
    await flush;
    queue.reset();
    expect(queue.savedRevision).toBe(0);
  });
});
