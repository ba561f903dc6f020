import { describe, expect, it } from 'vitest';
import {
  EMPTY_OR_TOO_LARGE,
  JPEG_CORRUPT,
  JPEG_TRUNCATED,
  MAX_IMAGE_BYTES,
  PNG_ANIMATED,
  PNG_TRAILING,
  PNG_TRUNCATED,
  RESOLUTION,
  UNSUPPORTED,
  sniffImage,
} from './sniff';
import { PNG_SIGNATURE, join, pngChunk, testJpeg, testPng } from './fixtures';

function thrown(body: () => unknown): unknown {
  try {
    body();
  } catch (error) {
    return error;
  }
  return 'nothing thrown';
}

const acTL = pngChunk('acTL', [0, 0, 0, 2, 0, 0, 0, 0]);

/** A PNG whose IHDR declares more data than the file holds. */
function truncatedPng(): Uint8Array {
  const whole = testPng(4, 4);
  const cut = join([whole.subarray(0, 33), pngChunk('IDAT', [1, 2, 3]).subarray(0, 8), [9, 9, 9, 9]]);
  cut.set([0, 0, 1, 0], 33); // IDAT claims 256 bytes
  return cut;
}

describe('sniffImage', () => {
  it.each<[string, Uint8Array, { mime: string; width: number; height: number }]>([
    ['a still PNG', testPng(640, 480), { mime: 'image/png', width: 640, height: 480 }],
    ['a baseline JPEG (height before width in the frame)', testJpeg(1024, 768), { mime: 'image/jpeg', width: 1024, height: 768 }],
    ['4000 × 4000, exactly sixteen megapixels', testPng(4000, 4000), { mime: 'image/png', width: 4000, height: 4000 }],
    ['8192 × 1953 at the side limit', testJpeg(8192, 1953), { mime: 'image/jpeg', width: 8192, height: 1953 }],
    [
      'a JPEG with fill bytes and a restart marker before its frame',
      new Uint8Array([0xff, 0xd8, 0xff, 0xff, 0xff, 0xd0, 0xff, 0xc2, 0, 8, 8, 0, 3, 0, 5, 0, 0xff, 0xd9]),
      { mime: 'image/jpeg', width: 5, height: 3 },
    ],
  ])('accepts %s', (_name, bytes, expected) => {
    expect(sniffImage(bytes)).toEqual(expected);
  });

  it.each<[string, Uint8Array, string]>([
    ['empty bytes', new Uint8Array(), EMPTY_OR_TOO_LARGE],
    ['one byte over 12 MiB', new Uint8Array(MAX_IMAGE_BYTES + 1), EMPTY_OR_TOO_LARGE],
    ['an animated PNG', testPng(10, 10, [acTL]), PNG_ANIMATED],
    ['a PNG with bytes after IEND', testPng(10, 10, [], [0]), PNG_TRAILING],
    ['a PNG without IEND', testPng(10, 10).subarray(0, testPng(10, 10).length - 12), PNG_TRAILING],
    ['a PNG whose chunk runs past the end', truncatedPng(), PNG_TRUNCATED],
    ['a PNG with a huge chunk length', join([testPng(2, 2).subarray(0, 33), [0xff, 0xff, 0xff, 0xff, 73, 68, 65, 84, 0, 0, 0, 0]]), PNG_TRUNCATED],
    ['a PNG signature without IHDR', join([PNG_SIGNATURE, pngChunk('IDAT', new Array(20).fill(0))]), UNSUPPORTED],
    ['a PNG shorter than its header', testPng(1, 1).subarray(0, 32), UNSUPPORTED],
    ['a GIF', new TextEncoder().encode('GIF89a..........'), UNSUPPORTED],
    ['text', new TextEncoder().encode('hello'), UNSUPPORTED],
    ['a JPEG without a frame marker', testJpeg(100, 100, false), RESOLUTION],
    ['a JPEG of just its start marker', new Uint8Array([0xff, 0xd8]), RESOLUTION],
    ['a JPEG with a stray byte between segments', new Uint8Array([0xff, 0xd8, 0x00, 0xe0, 0, 4, 0, 0]), JPEG_CORRUPT],
    ['a JPEG segment longer than the file', new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 40, 0, 0]), JPEG_TRUNCATED],
    ['a JPEG segment length below 2', new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 1, 0, 0]), JPEG_TRUNCATED],
    ['a JPEG frame header too short for its sides', new Uint8Array([0xff, 0xd8, 0xff, 0xc0, 0, 6, 8, 0, 1, 0, 0xff, 0xd9]), JPEG_CORRUPT],
    ['10000 × 1000 (side over 8192)', testPng(10_000, 1000), RESOLUTION],
    ['4001 × 4000 (over sixteen megapixels)', testJpeg(4001, 4000), RESOLUTION],
    ['a zero width', testPng(0, 10), RESOLUTION],
    ['a zero height', testJpeg(10, 0), RESOLUTION],
  ])('refuses %s', (_name, bytes, message) => {
    expect(thrown(() => sniffImage(bytes))).toBe(message);
  });
});
