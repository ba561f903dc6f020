// Shared image loads: every view of the same image (cards, bubbles, the same image twice) shares
// one read and one object URL. The URL is revoked when the last view lets go, and an announced
// change of the image (or of every image) drops the load and reads it again for the views that
// still hold it.
//
//   const loads = new ImageLoads((hash) => client.read(hash));
//   const lease = loads.acquire(hash, (state) => render(state));   // state: loading | ready | failed
//   lease.state();  lease.release();
//   loads.restore(hash)  → the client's restore (the change event then reloads)
import { onAssetsChanged, type ReadAsset } from './assetClient';
import { messageOf } from '../i18n/display';

export type LoadState =
  | { status: 'loading' }
  | { status: 'ready'; url: string; recovered: boolean; width: number; height: number }
  | { status: 'failed'; error: string };

export interface ObjectUrls {
  create(blob: Blob): string;
  revoke(url: string): void;
}

export const browserUrls: ObjectUrls = {
  create: (blob) => URL.createObjectURL(blob),
  revoke: (url) => URL.revokeObjectURL(url),
};

export interface Lease<S = LoadState> {
  state(): S;
  release(): void;
}

/** A shared entry that views hold by count and whose every state change they hear. */
export interface Held<S> {
  holders: number;
  readonly listeners: Set<(state: S) => void>;
  state: S;
}

/**
 * Counts one more holder of `entry` with its `listener`; the returned lease releases once, and
 * the last release calls `last` to let the entry go.
 */
export function hold<S>(entry: Held<S>, listener: (state: S) => void, last: () => void): Lease<S> {
  entry.holders += 1;
  entry.listeners.add(listener);
  let released = false;
  return {
    state: () => entry.state,
    release: () => {
      if (released) return;
      released = true;
      entry.listeners.delete(listener);
      entry.holders -= 1;
      if (entry.holders === 0) last();
    },
  };
}

interface Entry extends Held<LoadState> {
  readonly hash: string;
  /** The bytes behind a ready state's URL, kept for the display-size copies made from them. */
  source: Blob | null;
  /** Bumped on every (re)load: an answer of an older read changes nothing. */
  generation: number;
}

const LOADING: LoadState = { status: 'loading' };

export class ImageLoads {
  private readonly entries = new Map<string, Entry>();
  private readonly stop: () => void;

  constructor(
    private readonly reader: (hash: string) => Promise<ReadAsset>,
    private readonly urls: ObjectUrls = browserUrls,
    subscribe: (listener: (hash: string | null) => void) => () => void = onAssetsChanged,
    private readonly restorer: (hash: string) => Promise<void> = async () => undefined,
  ) {
    this.stop = subscribe((hash) => this.changed(hash));
  }

  /** Holds the image of `hash` until `release`; `listener` hears every later state. */
  acquire(hash: string, listener: (state: LoadState) => void): Lease {
    let entry = this.entries.get(hash);
    if (!entry) {
      entry = { hash, holders: 0, listeners: new Set(), state: LOADING, source: null, generation: 0 };
      this.entries.set(hash, entry);
      this.load(entry);
    }
    const held = entry;
    return hold(held, listener, () => {
      this.entries.delete(held.hash);
      held.generation += 1;
      this.drop(held);
    });
  }

  /** Number of views holding `hash` (0 when nothing holds it). */
  holders(hash: string): number {
    return this.entries.get(hash)?.holders ?? 0;
  }

  /** The image's bytes while a view holds it and its read succeeded (null otherwise). */
  source(hash: string): Blob | null {
    const entry = this.entries.get(hash);
    return entry?.state.status === 'ready' ? entry.source : null;
  }

  /** Rewrites the image's primary copy from its recovery copy; the change event reloads it. */
  restore(hash: string): Promise<void> {
    return this.restorer(hash);
  }

  dispose(): void {
    this.stop();
    for (const entry of this.entries.values()) {
      entry.generation += 1;
      this.drop(entry);
    }
    this.entries.clear();
  }

  private changed(hash: string | null): void {
    for (const entry of [...this.entries.values()]) {
      if (hash !== null && entry.hash !== hash) continue;
      this.drop(entry);
      this.set(entry, LOADING);
      this.load(entry);
    }
  }

  private load(entry: Entry): void {
    const generation = (entry.generation += 1);
    const current = () => entry.generation === generation && this.entries.get(entry.hash) === entry;
    void (async () => {
      let next: LoadState;
      try {
        const read = await this.reader(entry.hash);
        if (!current()) return;
        const source = new Blob([read.bytes.slice().buffer], { type: read.mime });
        const url = this.urls.create(source);
        entry.source = source;
        next = { status: 'ready', url, recovered: read.recovered, width: read.width, height: read.height };
      } catch (error) {
        if (!current()) return;
        next = { status: 'failed', error: messageOf(error) };
      }
      this.set(entry, next);
    })();
  }

  private drop(entry: Entry): void {
    if (entry.state.status === 'ready') this.urls.revoke(entry.state.url);
    entry.state = LOADING;
    entry.source = null;
  }

  private set(entry: Entry, state: LoadState): void {
    entry.state = state;
    for (const listener of [...entry.listeners]) listener(state);
  }
}
