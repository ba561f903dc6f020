// The one client of the image commands: importing bytes, reading them back for display, the
// recovery copy, and the system clipboard. Every answer is checked before it is believed (bytes
// against their hash, then the header sniff), and every change of stored images is announced
// with the window event "velmora-assets-changed" so that open image views reload.
//
//   const client = new AssetClient(host);             // host: the bridge, or the preview host
//   await client.import(file)          → AssetMeta     (dispatches the event with its hash)
//   await client.info(hash)            → AssetMeta
//   await client.read(hash)            → { bytes, mime, width, height, recovered }
//   await client.restore(hash)                          (dispatches the event)
//   await client.fromClipboard(id)     → { meta, canvasData? } | null   (dispatches the event)
//   await client.fromFile(id)         → AssetMeta | null  (the native dialog; dispatches the event)
//   await client.cancelClipboard(id)                     (also forgets a chosen file held for a retry)
//   await client.copy(hash, canvasData)
//   onAssetsChanged(listener)          → stop; the listener gets the hash, or null for "all"
//
// Failures are the Italian texts to show (strings), as every command's are.
import type { AssetMeta } from '../notebook/types';
import type { CommandHost } from '../repository/repository';
import { isContentHash } from '../notebook/validate';
import { sha256Hex } from '../preview/assets';
import { MAX_IMAGE_BYTES, sniffImage, type ImageMime } from './sniff';

export const ASSETS_CHANGED = 'velmora-assets-changed';
export const FILE_TOO_LARGE = 'Immagine troppo grande: massimo 12 MiB.';
export const INVALID_REFERENCE = 'Riferimento immagine non valido';
export const HASH_MISMATCH = 'Immagine corrotta: hash non corrispondente.';
export const DESKTOP_ONLY = 'Gli archivi .velmoranotes richiedono l’app desktop.';

export interface AssetsChangedDetail {
  hash: string | null;
}

export interface ReadAsset {
  bytes: Uint8Array;
  mime: ImageMime;
  width: number;
  height: number;
  /** The primary copy was missing or damaged: these bytes came from the recovery copy. */
  recovered: boolean;
}

export interface ClipboardImage {
  meta: AssetMeta;
  /** The canvas copy object found beside the image, as text; absent when there was none. */
  canvasData?: string;
}

/** What can be imported: a picked, dropped or pasted file, or bytes already in memory. */
export type ImageSource = Blob | Uint8Array;

export type Digest = (bytes: Uint8Array) => Promise<string>;

// The preview store names images with the same digest: one function keeps both names alike.
export { sha256Hex };

/** Where the change event goes; the window in the page. */
export interface EventSink {
  dispatchEvent(event: Event): boolean;
  addEventListener(type: string, listener: (event: Event) => void): void;
  removeEventListener(type: string, listener: (event: Event) => void): void;
}

function defaultSink(): EventSink | null {
  return typeof window !== 'undefined' ? window : null;
}

/** Listens for announced image changes; the listener gets the hash, or null when every image may have changed. */
export function onAssetsChanged(listener: (hash: string | null) => void, sink: EventSink | null = defaultSink()): () => void {
  if (!sink) return () => undefined;
  const handler = (event: Event) => {
    const detail = (event as CustomEvent<AssetsChangedDetail | null | undefined>).detail;
    const hash = detail && typeof detail.hash === 'string' ? detail.hash : null;
    listener(hash);
  };
  sink.addEventListener(ASSETS_CHANGED, handler);
  return () => sink.removeEventListener(ASSETS_CHANGED, handler);
}

/** Announces a change of stored images (one hash, or null for any). */
export function announceAssetsChanged(hash: string | null, sink: EventSink | null = defaultSink()): void {
  sink?.dispatchEvent(new CustomEvent<AssetsChangedDetail>(ASSETS_CHANGED, { detail: { hash } }));
}

function checkMeta(value: unknown): AssetMeta {
  const meta = value as Partial<AssetMeta> | null;
  if (
    !meta ||
    typeof meta !== 'object' ||
    !isContentHash(meta.id) ||
    (meta.mime !== 'image/png' && meta.mime !== 'image/jpeg') ||
    !Number.isInteger(meta.width) ||
    !Number.isInteger(meta.height) ||
    !Number.isInteger(meta.byteLength)
  ) {
    throw INVALID_REFERENCE;
  }
  return { id: meta.id, mime: meta.mime, width: meta.width!, height: meta.height!, byteLength: meta.byteLength! };
}

async function bytesOf(source: ImageSource): Promise<Uint8Array> {
  if (source instanceof Uint8Array) return source;
  return new Uint8Array(await source.arrayBuffer());
}

function sizeOf(source: ImageSource): number {
  return source instanceof Uint8Array ? source.length : source.size;
}

export class AssetClient {
  constructor(
    private readonly host: CommandHost,
    private readonly digest: Digest = sha256Hex,
    private readonly sink: EventSink | null = defaultSink(),
  ) {}

  async import(source: ImageSource): Promise<AssetMeta> {
    // The size is known before reading: a huge file is never loaded into the page.
    if (sizeOf(source) > MAX_IMAGE_BYTES) throw FILE_TOO_LARGE;
    const bytes = await bytesOf(source);
    sniffImage(bytes);
    if (!this.host.invokeBytes) throw DESKTOP_ONLY;
    const meta = checkMeta(await this.host.invokeBytes<unknown>('import_asset', bytes));
    this.announce(meta.id);
    return meta;
  }

  async info(hash: string): Promise<AssetMeta> {
    if (!isContentHash(hash)) throw INVALID_REFERENCE;
    return checkMeta(await this.host.invoke<unknown>('asset_info', { hash }));
  }

  async read(hash: string): Promise<ReadAsset> {
    if (!isContentHash(hash)) throw INVALID_REFERENCE;
    const answer = await this.host.invoke<unknown>('read_asset', { hash });
    const bytes = answer instanceof Uint8Array ? answer : answer instanceof ArrayBuffer ? new Uint8Array(answer) : null;
    if (!bytes || (await this.digest(bytes)) !== hash) throw HASH_MISMATCH;
    const { mime, width, height } = sniffImage(bytes);
    const recovered = (await this.host.invoke<unknown>('asset_needs_recovery', { hash })) === true;
    return { bytes, mime, width, height, recovered };
  }

  async restore(hash: string): Promise<void> {
    if (!isContentHash(hash)) throw INVALID_REFERENCE;
    await this.host.invoke('restore_asset', { hash });
    this.announce(hash);
  }

  async fromClipboard(requestId: string): Promise<ClipboardImage | null> {
    const answer = await this.host.invoke<{ meta?: unknown; canvasData?: unknown } | null>('read_clipboard_asset', {
      requestId,
    });
    if (answer === null || answer === undefined) return null;
    const meta = checkMeta(answer.meta);
    this.announce(meta.id);
    return typeof answer.canvasData === 'string' ? { meta, canvasData: answer.canvasData } : { meta };
  }

  /**
   * "Inserisci immagine" in the application: the native dialog, then the native side reads and
   * imports the chosen file; null when the dialog was cancelled. A retry with the same id imports
   * the file chosen before without asking again.
   */
  async fromFile(requestId: string): Promise<AssetMeta | null> {
    const answer = await this.host.invoke<{ meta?: unknown } | null>('choose_image_file', { requestId });
    if (answer === null || answer === undefined) return null;
    const meta = checkMeta(answer.meta);
    this.announce(meta.id);
    return meta;
  }

  async cancelClipboard(requestId: string): Promise<void> {
    await this.host.invoke('forget_clipboard_request', { requestId });
  }

  async copy(hash: string, canvasData: string): Promise<void> {
    if (!isContentHash(hash)) throw INVALID_REFERENCE;
    await this.host.invoke('write_clipboard_asset', { hash, canvasData });
  }

  private announce(hash: string): void {
    announceAssetsChanged(hash, this.sink);
  }
}
