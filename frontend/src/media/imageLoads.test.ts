import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settle } from '../testing/fakeHost';
import type { ReadAsset } from './assetClient';
import { ImageLoads, type LoadState, type ObjectUrls } from './imageLoads';

// Runs on the fake clock: `settle` plays every pending timer, so a check that nothing happened
// still holds however late it would have happened.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);

/** Reads held open until the test settles them, URLs counted. */
function fixture() {
  const pending: { hash: string; resolve(read: ReadAsset): void; reject(error: unknown): void }[] = [];
  const live = new Set<string>();
  const revoked: string[] = [];
  let made = 0;
  const urls: ObjectUrls = {
    create: () => {
      const url = `blob:${++made}`;
      live.add(url);
      return url;
    },
    revoke: (url) => {
      expect(live.delete(url)).toBe(true);
      revoked.push(url);
    },
  };
  let announce: (hash: string | null) => void = () => undefined;
  let unsubscribed = false;
  const loads = new ImageLoads(
    (hash) => new Promise<ReadAsset>((resolve, reject) => pending.push({ hash, resolve, reject })),
    urls,
    (listener) => {
      announce = listener;
      return () => {
        unsubscribed = true;
      };
    },
  );
  const read = (recovered = false): ReadAsset => ({ bytes: new Uint8Array([1]), mime: 'image/png', width: 4, height: 3, recovered });
  const answer = async (index: number, recovered = false) => {
    pending[index]!.resolve(read(recovered));
    await settle();
  };
  return { loads, pending, live, revoked, answer, announce: (hash: string | null) => announce(hash), unsubscribed: () => unsubscribed };
}

function track() {
  const seen: string[] = [];
  return { seen, listener: (state: LoadState) => seen.push(state.status === 'ready' ? state.url : state.status) };
}

describe('ImageLoads', () => {
  it('shares one read and one URL among the views of a hash, and revokes it when the last goes', async () => {
    const { loads, pending, live, revoked, answer } = fixture();
    const one = loads.acquire(A, () => undefined);
    const two = loads.acquire(A, () => undefined);
    loads.acquire(B, () => undefined);
    expect(pending.map((read) => read.hash)).toEqual([A, B]);
    expect(one.state()).toEqual({ status: 'loading' });
    await answer(0, true);
    expect(one.state()).toEqual({ status: 'ready', url: 'blob:1', recovered: true, width: 4, height: 3 });
    expect(two.state()).toBe(one.state());
    expect(loads.holders(A)).toBe(2);
    one.release();
    one.release(); // a second release of the same lease counts once
    expect(revoked).toEqual([]);
    two.release();
    expect(revoked).toEqual(['blob:1']);
    expect(loads.holders(A)).toBe(0);
    expect(live.size).toBe(0);
    // Held again later: a fresh read.
    loads.acquire(A, () => undefined);
    expect(pending.map((read) => read.hash)).toEqual([A, B, A]);
  });

  it('makes no URL for a read that finishes after the last view went', async () => {
    const { loads, live, revoked, answer } = fixture();
    const lease = loads.acquire(A, () => undefined);
    lease.release();
    await answer(0);
    expect(revoked).toEqual([]);
    expect(live.size).toBe(0);
    expect(loads.source(A)).toBeNull();
  });

  it('lends the bytes of a ready image while it is held, never those of a dropped one', async () => {
    const { loads, answer, announce } = fixture();
    const lease = loads.acquire(A, () => undefined);
    expect(loads.source(A)).toBeNull();
    await answer(0);
    const source = loads.source(A);
    expect(source?.type).toBe('image/png');
    expect(source?.size).toBe(1);
    announce(A);
    expect(loads.source(A)).toBeNull();
    await answer(1);
    expect(loads.source(A)).not.toBe(source);
    lease.release();
    expect(loads.source(A)).toBeNull();
  });

  it('reports a failed read with its message', async () => {
    const { loads, pending } = fixture();
    const { seen, listener } = track();
    const lease = loads.acquire(A, listener);
    pending[0]!.reject('Immagine corrotta: hash non corrispondente.');
    await settle();
    expect(lease.state()).toEqual({ status: 'failed', error: 'Immagine corrotta: hash non corrispondente.' });
    expect(seen).toEqual(['failed']);
  });

  it.each<[string, string | null, string[]]>([
    ['its own hash', A, [A, B, A]],
    ['no hash (every image)', null, [A, B, A, B]],
    ['another hash', 'c'.repeat(64), [A, B]],
  ])('reloads on a change event for %s', async (_name, changed, reads) => {
    const { loads, pending, revoked, answer, announce } = fixture();
    const { seen, listener } = track();
    const lease = loads.acquire(A, listener);
    loads.acquire(B, () => undefined);
    await answer(0);
    await answer(1);
    announce(changed);
    expect(pending.map((read) => read.hash)).toEqual(reads);
    if (changed === 'c'.repeat(64)) {
      expect(seen).toEqual(['blob:1']);
      return;
    }
    expect(revoked).toContain('blob:1');
    expect(lease.state()).toEqual({ status: 'loading' });
    await answer(2);
    expect(seen).toEqual(['blob:1', 'loading', 'blob:3']);
  });

  it('ignores the answer of a read overtaken by a reload', async () => {
    const { loads, pending, live, answer, announce } = fixture();
    const lease = loads.acquire(A, () => undefined);
    announce(A);
    expect(pending).toHaveLength(2);
    await answer(1);
    await answer(0);
    expect(lease.state()).toMatchObject({ status: 'ready', url: 'blob:1' });
    expect([...live]).toEqual(['blob:1']);
  });

  it('releases everything and stops listening when disposed', async () => {
    const { loads, live, answer, unsubscribed } = fixture();
    loads.acquire(A, () => undefined);
    await answer(0);
    loads.dispose();
    expect(live.size).toBe(0);
    expect(unsubscribed()).toBe(true);
  });
});
