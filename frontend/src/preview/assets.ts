// Images of the browser preview: content-addressed PNG and JPEG bytes kept in the browser's
// database, with the same acceptance rules as the desktop application (size, format, complete
// PNG chunks, no animation, resolution limits, orientation-aware sides).
import type { AssetMeta } from '../notebook/types';
import { isContentHash } from '../notebook/validate';

export const ASSET_DATABASE = 'velmora-notes-assets-v1';
export const ASSET_STORE = 'assets';
export const MAX_ASSET_BYTES = 12_582_912;
export const MAX_SIDE = 8192;
export const MAX_PIXELS = 16_000_000;

export const TOO_LARGE = 'Immagine troppo grande o vuota: massimo 12 MiB';
export const UNRECOGNISED = 'Immagine corrotta o formato non supportato: usa PNG o JPEG';
export const OTHER_FORMAT = 'Formato non supportato: usa PNG o JPEG';
export const PNG_TRUNCATED = 'PNG incompleto';
export const PNG_ANIMATED = 'PNG animati non supportati';
export const PNG_TRAILING = 'PNG incompleto o dati extra non supportati';
export const RESOLUTION = 'Risoluzione eccessiva: massimo 16 megapixel, lato massimo 8192 px';
export const INVALID_ID = 'Identificatore asset non valido';

export interface AssetRecord extends AssetMeta {
  bytes: Uint8Array;
}

export interface AssetDatabase {
  get(id: string): Promise<AssetRecord | undefined>;
  put(record: AssetRecord): Promise<void>;
}

/** Proves that the bytes decode; the browser's decoder where there is one. */
export type Decoder = (bytes: Uint8Array, mime: string) => Promise<void>;

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

function startsWith(bytes: Uint8Array, prefix: readonly number[]): boolean {
  return bytes.length >= prefix.length && prefix.every((value, index) => bytes[index] === value);
}

function u32(bytes: Uint8Array, at: number): number {
  return ((bytes[at]! << 24) | (bytes[at + 1]! << 16) | (bytes[at + 2]! << 8) | bytes[at + 3]!) >>> 0;
}

function u16(bytes: Uint8Array, at: number, little = false): number {
  return little ? bytes[at]! | (bytes[at + 1]! << 8) : (bytes[at]! << 8) | bytes[at + 1]!;
}

/** Other image formats we recognise only to name them as unsupported. */
function otherFormat(bytes: Uint8Array): boolean {
  const ascii = String.fromCharCode(...bytes.subarray(0, 12));
  return (
    ascii.startsWith('GIF8') ||
    ascii.startsWith('BM') ||
    (ascii.startsWith('RIFF') && ascii.slice(8, 12) === 'WEBP') ||
    startsWith(bytes, [0x49, 0x49, 0x2a, 0x00]) ||
    startsWith(bytes, [0x4d, 0x4d, 0x00, 0x2a]) ||
    ascii.slice(4, 8) === 'ftyp'
  );
}

function pngSize(bytes: Uint8Array): [number, number] {
  let at = 8;
  let size: [number, number] | null = null;
  while (bytes.length - at >= 12) {
    const length = u32(bytes, at);
    if (bytes.length - at < length + 12) throw PNG_TRUNCATED;
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    if (type === 'acTL') throw PNG_ANIMATED;
    if (type === 'IHDR' && length >= 8) size = [u32(bytes, at + 8), u32(bytes, at + 12)];
    at += length + 12;
    if (type === 'IEND') {
      if (at !== bytes.length) throw PNG_TRAILING;
      if (!size) throw `Immagine non valida: IHDR mancante`;
      return size;
    }
  }
  throw PNG_TRAILING;
}

/** EXIF orientation 5 to 8 turn the picture a quarter, swapping its sides. */
function exifTurnsQuarter(bytes: Uint8Array, at: number, length: number): boolean {
  const start = at + 4;
  if (String.fromCharCode(...bytes.subarray(start, start + 4)) !== 'Exif') return false;
  const tiff = start + 6;
  if (tiff + 8 > at + length) return false;
  const little = bytes[tiff] === 0x49;
  const ifd = tiff + ((little ? u32le(bytes, tiff + 4) : u32(bytes, tiff + 4)) >>> 0);
  if (ifd + 2 > bytes.length) return false;
  const entries = u16(bytes, ifd, little);
  for (let i = 0; i < entries; i += 1) {
    const entry = ifd + 2 + i * 12;
    if (entry + 12 > bytes.length) return false;
    if (u16(bytes, entry, little) === 0x0112) {
      const orientation = u16(bytes, entry + 8, little);
      return orientation >= 5 && orientation <= 8;
    }
  }
  return false;
}

function u32le(bytes: Uint8Array, at: number): number {
  return (bytes[at]! | (bytes[at + 1]! << 8) | (bytes[at + 2]! << 16) | (bytes[at + 3]! << 24)) >>> 0;
}

function jpegSize(bytes: Uint8Array): [number, number] {
  let at = 2;
  let quarter = false;
  while (at + 4 <= bytes.length) {
    if (bytes[at] !== 0xff) throw 'Immagine non valida: marcatore JPEG atteso';
    const marker = bytes[at + 1]!;
    if (marker === 0xff) {
      at += 1;
      continue;
    }
    const length = u16(bytes, at + 2);
    if (length < 2 || at + 2 + length > bytes.length) throw 'Immagine non valida: JPEG incompleto';
    if (marker === 0xe1) quarter ||= exifTurnsQuarter(bytes, at, length + 2);
    const frame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (frame) {
      const height = u16(bytes, at + 5);
      const width = u16(bytes, at + 7);
      return quarter ? [height, width] : [width, height];
    }
    at += 2 + length;
  }
  throw 'Immagine non valida: JPEG incompleto';
}

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', bytes.slice().buffer);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/** The metadata of acceptable image bytes; throws the message to show otherwise. */
export async function inspectImage(bytes: Uint8Array, decode?: Decoder): Promise<AssetMeta> {
  if (bytes.length < 1 || bytes.length > MAX_ASSET_BYTES) throw TOO_LARGE;
  let mime: AssetMeta['mime'];
  let width: number;
  let height: number;
  if (startsWith(bytes, PNG_SIGNATURE)) {
    mime = 'image/png';
    [width, height] = pngSize(bytes);
  } else if (startsWith(bytes, [0xff, 0xd8, 0xff])) {
    mime = 'image/jpeg';
    [width, height] = jpegSize(bytes);
  } else {
    throw otherFormat(bytes) ? OTHER_FORMAT : UNRECOGNISED;
  }
  if (width > MAX_SIDE || height > MAX_SIDE) throw `Immagine non valida: lato oltre ${MAX_SIDE} px`;
  if (width === 0 || height === 0 || width * height > MAX_PIXELS) throw RESOLUTION;
  if (decode) {
    try {
      await decode(bytes, mime);
    } catch (error) {
      throw `Immagine corrotta: ${error instanceof Error ? error.message : String(error)}`;
    }
  }
  return { id: await sha256Hex(bytes), mime, width, height, byteLength: bytes.length };
}

export class PreviewAssets {
  constructor(
    private readonly database: AssetDatabase,
    private readonly decode?: Decoder,
  ) {}

  async import(bytes: Uint8Array): Promise<AssetMeta> {
    const meta = await inspectImage(bytes, this.decode);
    const existing = await this.database.get(meta.id);
    if (!existing || existing.byteLength !== meta.byteLength || (await sha256Hex(existing.bytes)) !== meta.id) {
      await this.database.put({ ...meta, bytes: bytes.slice() });
    }
    return meta;
  }

  async read(hash: unknown): Promise<Uint8Array> {
    return (await this.record(hash)).bytes;
  }

  async info(hash: unknown): Promise<AssetMeta> {
    const { bytes: _bytes, ...meta } = await this.record(hash);
    return meta;
  }

  private async record(hash: unknown): Promise<AssetRecord> {
    if (!isContentHash(hash)) throw INVALID_ID;
    const record = await this.database.get(hash);
    if (!record || (await sha256Hex(record.bytes)) !== hash) {
      throw 'Immagine mancante o corrotta. Riferimento conservato: reimporta il file originale.';
    }
    return record;
  }
}

/** The browser's database, opened on first use. */
export function indexedDbAssets(): AssetDatabase {
  let opening: Promise<IDBDatabase> | null = null;
  const open = () =>
    (opening ??= new Promise((resolve, reject) => {
      const request = indexedDB.open(ASSET_DATABASE, 1);
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(ASSET_STORE)) {
          request.result.createObjectStore(ASSET_STORE, { keyPath: 'id' });
        }
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    }));
  const run = async <T>(mode: IDBTransactionMode, body: (store: IDBObjectStore) => IDBRequest<T>) => {
    const database = await open();
    return new Promise<T>((resolve, reject) => {
      const transaction = database.transaction(ASSET_STORE, mode);
      const request = body(transaction.objectStore(ASSET_STORE));
      transaction.oncomplete = () => resolve(request.result);
      transaction.onerror = () => reject(transaction.error ?? request.error);
      transaction.onabort = () => reject(transaction.error ?? new Error('aborted'));
    });
  };
  return {
    get: (id) => run('readonly', (store) => store.get(id) as IDBRequest<AssetRecord | undefined>),
    put: async (record) => {
      await run('readwrite', (store) => store.put(record));
    },
  };
}

/** Decoding proof with the browser's own image decoder. */
export const browserDecoder: Decoder = async (bytes, mime) => {
  if (typeof createImageBitmap !== 'function') return;
  const bitmap = await createImageBitmap(new Blob([bytes.slice().buffer], { type: mime }));
  bitmap.close();
};
