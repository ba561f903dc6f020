// Display-size copies of stored images. A card drawn 300 px wide has no use for a 4000 px
// original, and repainting fifty originals on every zoom step is what makes a large lesson
// stutter. Each (image, width bucket) copy is made once — decoded and scaled by the browser's
// asynchronous image decoding, then encoded to a small PNG or JPEG — shared by every view that
// wants that bucket, and revoked when the last of them lets go. A copy follows the original's
// shared load: when that is dropped (the image changed, or every image did) the copy is dropped
// with it and made again from the new bytes.
//
//   const thumbs = thumbnailsFor(loads);
//   const width = chooseBucket(drawnDevicePixels, asset.width);   // null: paint the original
//   const lease = thumbs.acquire(hash, width, (state) => render(state));
//   lease.release();
import { browserUrls, hold, type Held, type ImageLoads, type Lease, type LoadState, type ObjectUrls } from './imageLoads';

/** Widths, in device pixels, of the copies made; wider drawings paint the original. */
export const BUCKETS: readonly number[] = [256, 512, 1024];

/**
 * The copy width for a picture drawn `drawn` device pixels wide whose original is `original`
 * pixels wide: the smallest bucket that covers the drawing, or null (the original itself) when
 * no bucket does or the bucket would be no smaller than the original.
 */
export function chooseBucket(drawn: number, original: number): number | null {
  if (!Number.isFinite(drawn) || !Number.isFinite(original) || original <= 0) return null;
  const need = Math.max(1, Math.ceil(drawn));
  const bucket = BUCKETS.find((width) => width >= need);
  return bucket !== undefined && bucket < original ? bucket : null;
}

export type ThumbnailState =
  | { status: 'loading' }
  | { status: 'ready'; url: string; width: number }
  /** No copy (the original failed, or this page cannot make copies): paint the original. */
  | { status: 'original' };

/** Makes a copy `width` pixels wide of an encoded image; null when this page cannot. */
export type MakeThumbnail = (source: Blob, width: number) => Promise<Blob | null>;

export type ThumbnailLease = Lease<ThumbnailState>;

async function encode(canvas: OffscreenCanvas | HTMLCanvasElement, type: string): Promise<Blob | null> {
  if ('convertToBlob' in canvas) return canvas.convertToBlob({ type, quality: 0.9 });
  return new Promise((resolve) => canvas.toBlob(resolve, type, 0.9));
}

/** The browser's own: `createImageBitmap` scales while decoding, a canvas encodes the result. */
export const browserThumbnail: MakeThumbnail = async (source, width) => {
  if (typeof createImageBitmap !== 'function') return null;
  const bitmap = await createImageBitmap(source, { resizeWidth: width, resizeQuality: 'medium' });
  try {
    // An engine that ignores the resize options hands back the full picture: scale it when drawing.
    const height = Math.max(1, Math.round((bitmap.height * width) / Math.max(1, bitmap.width)));
    let canvas: OffscreenCanvas | HTMLCanvasElement;
    if (typeof OffscreenCanvas !== 'undefined') {
      canvas = new OffscreenCanvas(width, height);
    } else if (typeof document !== 'undefined') {
      canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
    } else {
      return null;
    }
    const context = canvas.getContext('2d') as OffscreenCanvasRenderingContext2D | CanvasRenderingContext2D | null;
    if (!context) return null;
    context.drawImage(bitmap, 0, 0, width, height);
    // JPEG stays JPEG (smaller); anything else becomes PNG, which keeps transparency.
    return await encode(canvas, source.type === 'image/jpeg' ? 'image/jpeg' : 'image/png');
  } finally {
    bitmap.close();
  }
};

interface Entry extends Held<ThumbnailState> {
  readonly key: string;
  readonly hash: string;
  readonly width: number;
  /** The original's shared load, held as long as the copy is. */
  full: Lease | null;
  /** Bumped whenever the copy is dropped: a copy made for an older original is thrown away. */
  generation: number;
}

/** The rest between two copies: about a frame. */
const PAUSE_MS = 16;

const LOADING: ThumbnailState = { status: 'loading' };
const ORIGINAL: ThumbnailState = { status: 'original' };

export class ThumbnailLoads {
  private readonly entries = new Map<string, Entry>();
  private readonly waiting: (() => Promise<void>)[] = [];
  private running = 0;

  /**
   * `parallel`: copies made at once; `pause`: the rest after each, so that frames are painted
   * between the copies of fifty pictures rather than after all of them.
   */
  constructor(
    private readonly loads: ImageLoads,
    private readonly make: MakeThumbnail = browserThumbnail,
    private readonly urls: ObjectUrls = browserUrls,
    private readonly parallel = 1,
    private readonly pause: () => Promise<void> = () => new Promise((resolve) => setTimeout(resolve, PAUSE_MS)),
  ) {}

  /** Holds the copy of `hash` `width` pixels wide until `release`; `listener` hears every later state. */
  acquire(hash: string, width: number, listener: (state: ThumbnailState) => void): ThumbnailLease {
    const key = `${hash}@${width}`;
    let entry = this.entries.get(key);
    if (!entry) {
      const created: Entry = { key, hash, width, holders: 0, listeners: new Set(), state: LOADING, full: null, generation: 0 };
      this.entries.set(key, created);
      created.full = this.loads.acquire(hash, (full) => this.follow(created, full));
      this.follow(created, created.full.state());
      entry = created;
    }
    const held = entry;
    return hold(held, listener, () => {
      this.entries.delete(held.key);
      this.drop(held);
      held.full?.release();
      held.full = null;
    });
  }

  /** Number of views holding the copy (0 when nothing holds it). */
  holders(hash: string, width: number): number {
    return this.entries.get(`${hash}@${width}`)?.holders ?? 0;
  }

  /** The original's load moved on: the copy follows it. */
  private follow(entry: Entry, full: LoadState): void {
    const before = entry.state.status;
    this.drop(entry);
    if (full.status === 'failed') {
      // The view shows the original's failure; there is nothing to copy.
      this.set(entry, ORIGINAL);
      return;
    }
    if (before !== 'loading') this.set(entry, LOADING);
    if (full.status === 'loading') return;
    const generation = entry.generation;
    const current = () => entry.generation === generation && this.entries.get(entry.key) === entry;
    this.schedule(async () => {
      if (!current()) return;
      const source = this.loads.source(entry.hash);
      let next: ThumbnailState = ORIGINAL;
      try {
        const copy = source ? await this.make(source, entry.width) : null;
        if (!current()) return;
        if (copy) next = { status: 'ready', url: this.urls.create(copy), width: entry.width };
      } catch {
        // A picture the copier cannot read still has its original: paint that.
        if (!current()) return;
      }
      this.set(entry, next);
    });
  }

  private schedule(task: () => Promise<void>): void {
    this.waiting.push(task);
    this.pump();
  }

  private pump(): void {
    while (this.running < this.parallel && this.waiting.length > 0) {
      const task = this.waiting.shift()!;
      this.running += 1;
      void task()
        .catch(() => undefined)
        .then(() => this.pause())
        .finally(() => {
          this.running -= 1;
          this.pump();
        });
    }
  }

  private drop(entry: Entry): void {
    entry.generation += 1;
    if (entry.state.status === 'ready') this.urls.revoke(entry.state.url);
    entry.state = LOADING;
  }

  private set(entry: Entry, state: ThumbnailState): void {
    entry.state = state;
    for (const listener of [...entry.listeners]) listener(state);
  }
}

const made = new WeakMap<ImageLoads, ThumbnailLoads>();

/** The one set of copies made from `loads` (shared by every view over the same loads). */
export function thumbnailsFor(loads: ImageLoads): ThumbnailLoads {
  let thumbs = made.get(loads);
  if (!thumbs) {
    thumbs = new ThumbnailLoads(loads);
    made.set(loads, thumbs);
  }
  return thumbs;
}
