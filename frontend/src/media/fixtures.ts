// Small image files built byte by byte for tests: just enough structure for the header checks.

const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];

export function join(parts: ArrayLike<number>[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

export function pngChunk(type: string, data: ArrayLike<number> = []): Uint8Array {
  const out = new Uint8Array(data.length + 12);
  out.set(be32(data.length), 0);
  out.set([...type].map((c) => c.charCodeAt(0)), 4);
  out.set(data, 8);
  return out;
}

export const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

/** A PNG header, optional chunks before the image data, IDAT, IEND and optional trailing bytes. */
export function testPng(width: number, height: number, extra: Uint8Array[] = [], tail: number[] = []): Uint8Array {
  return join([
    PNG_SIGNATURE,
    pngChunk('IHDR', [...be32(width), ...be32(height), 8, 6, 0, 0, 0]),
    ...extra,
    pngChunk('IDAT', [1, 2, 3]),
    pngChunk('IEND'),
    tail,
  ]);
}

/** A JPEG with an APP0 segment, a baseline frame header (unless `frame` is false) and scan start. */
export function testJpeg(width: number, height: number, frame = true): Uint8Array {
  const app0 = [0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0];
  const sof = [0xff, 0xc0, 0, 11, 8, height >> 8, height & 255, width >> 8, width & 255, 1, 1, 0x11, 0];
  const sos = [0xff, 0xda, 0, 8, 1, 1, 0, 0, 63, 0];
  return new Uint8Array([0xff, 0xd8, ...app0, ...(frame ? sof : []), ...sos, 1, 2, 3, 0xff, 0xd9]);
}
