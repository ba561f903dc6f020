import { describe, expect, it } from 'vitest';
import {
  OTHER_FORMAT,
  PNG_ANIMATED,
  PNG_TRAILING,
  PNG_TRUNCATED,
  PreviewAssets,
  RESOLUTION,
  TOO_LARGE,
  UNRECOGNISED,
  inspectImage,
  sha256Hex,
  type AssetDatabase,
  type AssetRecord,
} from './assets';
import { PreviewHost } from './previewHost';

function chunk(type: string, data: ArrayLike<number> = []): Uint8Array {
  const out = new Uint8Array(data.length + 12);
  out.set(be32(data.length), 0);
  out.set([...type].map((c) => c.charCodeAt(0)), 4);
  out.set(data, 8);
  return out;
}

function join(parts: ArrayLike<number>[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];

function png(width: number, height: number, extra: Uint8Array[] = [], tail: number[] = []): Uint8Array {
  return join([
    [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a],
    chunk('IHDR', [...be32(width), ...be32(height), 8, 6, 0, 0, 0]),
    ...extra,
    chunk('IDAT', [1, 2, 3]),
    chunk('IEND'),
    tail,
  ]);
}

function jpeg(width: number, height: number, orientation?: number): Uint8Array {
  const exif =
    orientation === undefined
      ? []
      : (() => {
          // "Exif\0\0", big-endian TIFF header, one IFD entry: orientation (SHORT, 1 value).
          const body = [0x45, 0x78, 0x69, 0x66, 0, 0, 0x4d, 0x4d, 0, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0];
          const length = body.length + 2;
          return [0xff, 0xe1, length >> 8, length & 255, ...body];
        })();
  return new Uint8Array([
    0xff, 0xd8,
    ...exif,
    0xff, 0xc0, 0, 11, 8, height >> 8, height & 255, width >> 8, width & 255, 1, 1, 0x11, 0,
    0xff, 0xd9,
  ]);
}

describe('image inspection', () => {
  it.each<[string, Uint8Array, string | [string, number, number]]>([
    ['a still PNG', png(640, 480), ['image/png', 640, 480]],
    ['16,000,000 pixels exactly', png(4000, 4000), ['image/png', 4000, 4000]],
    ['a JPEG', jpeg(300, 200), ['image/jpeg', 300, 200]],
    ['a JPEG turned a quarter by its orientation tag', jpeg(3000, 2000, 6), ['image/jpeg', 2000, 3000]],
    ['a JPEG with orientation 3 (upside down)', jpeg(3000, 2000, 3), ['image/jpeg', 3000, 2000]],
    ['an empty file', new Uint8Array(), TOO_LARGE],
    ['an animated PNG', png(10, 10, [chunk('acTL', [0, 0, 0, 1, 0, 0, 0, 0])]), PNG_ANIMATED],
    ['a PNG with a byte after IEND', png(10, 10, [], [0]), PNG_TRAILING],
    ['a truncated PNG chunk', png(10, 10).slice(0, 46), PNG_TRUNCATED],
    ['a PNG without IEND', png(10, 10).slice(0, -12), PNG_TRAILING],
    ['4001 × 4000 pixels', png(4001, 4000), RESOLUTION],
    ['a zero side', png(0, 10), RESOLUTION],
    ['a side over 8192', png(8193, 1), 'Immagine non valida: lato oltre 8192 px'],
    ['a GIF', new TextEncoder().encode('GIF89a........'), OTHER_FORMAT],
    ['anything else', new TextEncoder().encode('not an image'), UNRECOGNISED],
  ])('%s', async (_name, bytes, expected) => {
    if (typeof expected === 'string') {
      await expect(inspectImage(bytes)).rejects.toBe(expected);
    } else {
      const meta = await inspectImage(bytes);
      expect([meta.mime, meta.width, meta.height]).toEqual(expected);
      expect(meta.id).toBe(await sha256Hex(bytes));
      expect(meta.byteLength).toBe(bytes.length);
    }
  });

  it('accepts 12 MiB and refuses one byte more before looking inside', async () => {
    const base = png(10, 10);
    const padded = (size: number) => {
      // A private ancillary chunk fills the space so the PNG stays well formed.
      const fill = size - base.length - 12;
      return png(10, 10, [chunk('zzTx', new Uint8Array(fill))]);
    };
    await expect(inspectImage(padded(12_582_912))).resolves.toMatchObject({ byteLength: 12_582_912 });
    await expect(inspectImage(padded(12_582_913))).rejects.toBe(TOO_LARGE);
  });

  it('reports a decoder failure as a corrupt image', async () => {
    await expect(inspectImage(png(2, 2), async () => { throw new Error('bad data'); })).rejects.toBe('Immagine corrotta: bad data');
  });
});

describe('preview image store', () => {
  class MemoryDatabase implements AssetDatabase {
    readonly records = new Map<string, AssetRecord>();
    puts = 0;
    async get(id: string) {
      return this.records.get(id);
    }
    async put(record: AssetRecord) {
      this.puts += 1;
      this.records.set(record.id, record);
    }
  }

  it('imports the same bytes once, serves them back through the commands, and refuses damaged ones', async () => {
    const database = new MemoryDatabase();
    const host = new PreviewHost({ getItem: () => null, setItem: () => undefined, removeItem: () => undefined }, (_n, body) => body(), new PreviewAssets(database));
    const bytes = png(20, 10);
    const first = await host.invokeBytes<{ id: string }>('import_asset', bytes);
    const second = await host.invokeBytes<{ id: string }>('import_asset', bytes);
    expect(second).toEqual(first);
    expect(database.puts).toBe(1);
    expect(await host.invoke('read_asset', { hash: first.id })).toEqual(bytes);
    expect(await host.invoke('asset_info', { hash: first.id })).toEqual(first);
    await expect(host.invoke('read_asset', { hash: 'ABC' })).rejects.toBe('Identificatore asset non valido');

    const stored = database.records.get(first.id)!.bytes;
    stored[20] = stored[20]! ^ 1;
    await expect(host.invoke('read_asset', { hash: first.id })).rejects.toBe(
      'Immagine mancante o corrotta. Riferimento conservato: reimporta il file originale.',
    );
    // A new import of the right bytes repairs the damaged record.
    await host.invokeBytes('import_asset', bytes);
    expect(await host.invoke('read_asset', { hash: first.id })).toEqual(bytes);
  });
});
