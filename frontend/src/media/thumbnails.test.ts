import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settle } from '../testing/fakeHost';
import type { ReadAsset } from './assetClient';
import { ImageLoads, type ObjectUrls } from './imageLoads';
import { ThumbnailLoads, browserThumbnail, chooseBucket, type MakeThumbnail, type ThumbnailState } from './thumbnails';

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

describe('chooseBucket', () => {
  it.each<[string, number, number, number | null]>([
    ['a small drawing takes the smallest copy', 120, 3000, 256],
    ['exactly a bucket takes that bucket', 256, 3000, 256],
    ['just over a bucket takes the next', 257, 3000, 512],
    ['a card at zoom 1 on a double-density screen', 320 * 2, 3000, 1024],
    ['wider than every bucket paints the original', 1025, 3000, null],
    ['never a copy as wide as the original', 200, 256, null],
    ['never a copy wider than the original (no upscaling)', 400, 500, null],
    ['a copy narrower than the original', 400, 600, 512],
    ['an element not laid out yet takes the smallest', 0, 3000, 256],
    ['unknown original width paints the original', 100, 0, null],
    ['a nonsense drawn width paints the original', Number.NaN, 3000, null],
  ])('%s', (_name, drawn, original, expected) => {
    expect(chooseBucket(drawn, original)).toBe(expected);
  });
});

/** Reads and copies held open until the test settles them; every object URL counted. */
function fixture(parallel = 2) {
  const reads: { hash: string; resolve(read: ReadAsset): void }[] = [];
  const copies: { source: Blob; width: number; resolve(copy: Blob | null): void; reject(error: unknown): void }[] = [];
  const live = new Map<string, Blob>();
  const revoked: string[] = [];
  let made = 0;
  const urls: ObjectUrls = {
    create: (blob) => {
      const url = `blob:${++made}`;
      live.set(url, blob);
      return url;
    },
    revoke: (url) => {
      expect(live.delete(url)).toBe(true);
      revoked.push(url);
    },
  };
  let announce: (hash: string | null) => void = () => undefined;
  const loads = new ImageLoads(
    (hash) => new Promise<ReadAsset>((resolve) => reads.push({ hash, resolve })),
    urls,
    (listener) => {
      announce = listener;
      return () => undefined;
    },
  );
  const make: MakeThumbnail = (source, width) => new Promise((resolve, reject) => copies.push({ source, width, resolve, reject }));
  const thumbs = new ThumbnailLoads(loads, make, urls, parallel, async () => undefined);
  const read = async (index: number, size = 3) => {
    reads[index]!.resolve({ bytes: new Uint8Array(size), mime: 'image/png', width: 4000, height: 3000, recovered: false });
    await settle();
  };
  const copy = async (index: number, result: Blob | null = new Blob([new Uint8Array(1)], { type: 'image/png' })) => {
    copies[index]!.resolve(result);
    await settle();
  };
  return { loads, thumbs, reads, copies, live, revoked, read, copy, announce: (hash: string | null) => announce(hash) };
}

function track() {
  const seen: string[] = [];
  return { seen, listener: (state: ThumbnailState) => seen.push(state.status === 'ready' ? `${state.url}@${state.width}` : state.status) };
}

describe('ThumbnailLoads', () => {
  it('shares one copy per image and width, made from the shared original, revoked with its last view', async () => {
    const { loads, thumbs, reads, copies, live, revoked, read, copy } = fixture();
    const full = loads.acquire(A, () => undefined);
    const { seen, listener } = track();
    const one = thumbs.acquire(A, 256, listener);
    const two = thumbs.acquire(A, 256, () => undefined);
    const wide = thumbs.acquire(A, 512, () => undefined);
    expect(reads.map((r) => r.hash)).toEqual([A]); // the original is read once for everyone
    expect(one.state()).toEqual({ status: 'loading' });
    await read(0, 7);
    expect(copies.map((c) => [c.source.size, c.width])).toEqual([
      [7, 256],
      [7, 512],
    ]);
    await copy(0);
    expect(one.state()).toEqual({ status: 'ready', url: 'blob:2', width: 256 });
    expect(two.state()).toBe(one.state());
    expect(seen).toEqual(['blob:2@256']);
    expect(thumbs.holders(A, 256)).toBe(2);
    expect(loads.holders(A)).toBe(3); // the view's own lease and one per copy
    one.release();
    one.release(); // counted once
    expect(revoked).toEqual([]);
    two.release();
    expect(revoked).toEqual(['blob:2']);
    expect(thumbs.holders(A, 256)).toBe(0);
    wide.release();
    await copy(1); // finishes after its last view went: no URL
    expect([...live.keys()]).toEqual(['blob:1']);
    full.release();
    expect(live.size).toBe(0);
    expect(loads.holders(A)).toBe(0);
  });

  it.each<[string, string | null]>([
    ['its own hash', A],
    ['every image', null],
  ])('drops the copy and makes it again from the new bytes on a change of %s', async (_name, changed) => {
    const { thumbs, copies, live, revoked, read, copy, announce } = fixture();
    const { seen, listener } = track();
    const lease = thumbs.acquire(A, 256, listener);
    await read(0, 5);
    await copy(0);
    announce(changed);
    expect(revoked).toEqual(expect.arrayContaining(['blob:1', 'blob:2']));
    expect(lease.state()).toEqual({ status: 'loading' });
    await read(1, 9);
    expect(copies[1]!.source.size).toBe(9);
    await copy(1);
    expect(seen).toEqual(['blob:2@256', 'loading', 'blob:4@256']);
    lease.release();
    expect(live.size).toBe(0);
  });

  it('leaves a copy alone when another image changes', async () => {
    const { thumbs, reads, read, copy, announce } = fixture();
    const { seen, listener } = track();
    thumbs.acquire(A, 256, listener);
    await read(0);
    await copy(0);
    announce(B);
    expect(reads).toHaveLength(1);
    expect(seen).toEqual(['blob:2@256']);
  });

  it('throws away a copy finished for bytes that were replaced meanwhile', async () => {
    const { thumbs, copies, live, read, copy, announce } = fixture();
    const lease = thumbs.acquire(A, 256, () => undefined);
    await read(0);
    announce(A);
    await copy(0);
    expect(lease.state()).toEqual({ status: 'loading' });
    expect([...live.keys()]).toEqual([]);
    await read(1);
    await copy(1);
    expect(lease.state()).toMatchObject({ status: 'ready' });
    expect(copies).toHaveLength(2);
  });

  it.each<[string, (copies: ReturnType<typeof fixture>['copies']) => void]>([
    ['cannot make copies', (copies) => copies[0]!.resolve(null)],
    ['fails to read the picture', (copies) => copies[0]!.reject(new Error('bad image'))],
  ])('paints the original when the page %s', async (_name, finish) => {
    const { thumbs, copies, live, read } = fixture();
    const lease = thumbs.acquire(A, 256, () => undefined);
    await read(0);
    finish(copies);
    await settle();
    expect(lease.state()).toEqual({ status: 'original' });
    expect([...live.keys()]).toEqual(['blob:1']); // the original's URL alone
  });

  it('paints the original (its failure) when the original cannot be read', async () => {
    const { thumbs, reads, copies } = fixture();
    const lease = thumbs.acquire(A, 256, () => undefined);
    // A read that fails: ImageLoads reports it, the copy gives way to the original's message.
    (reads[0] as unknown as { resolve(read: unknown): void }).resolve(Promise.reject('Immagine corrotta: hash non corrispondente.'));
    await settle();
    expect(lease.state()).toEqual({ status: 'original' });
    expect(copies).toHaveLength(0);
  });

  it('makes at most `parallel` copies at once and skips those no longer wanted', async () => {
    const { thumbs, reads, copies, read, copy } = fixture(2);
    const leases = [A, B, 'c'.repeat(64), 'd'.repeat(64)].map((hash) => thumbs.acquire(hash, 256, () => undefined));
    for (let i = 0; i < reads.length; i += 1) await read(i);
    expect(copies).toHaveLength(2);
    leases[2]!.release(); // queued, then not wanted: never made
    await copy(0);
    expect(copies).toHaveLength(3);
    expect(reads[3]!.hash).toBe('d'.repeat(64));
    await copy(1);
    await copy(2);
    expect(copies).toHaveLength(3);
    expect(leases[3]!.state()).toMatchObject({ status: 'ready' });
  });
});

describe('browserThumbnail', () => {
  it('gives way to the original where the page cannot decode images', async () => {
    // Vitest runs without a DOM: no createImageBitmap here.
    expect(await browserThumbnail(new Blob([new Uint8Array(4)], { type: 'image/png' }), 256)).toBeNull();
  });
});
