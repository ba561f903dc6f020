// The page's own look at image bytes, before they are sent for import and after every read: a
// cheap structural check (format, complete PNG chunks, no animation, a JPEG frame header) and
// the pixel size from the header alone, so that nothing is decoded on the main path.
//
//   sniffImage(bytes) → { mime, width, height }; throws the Italian message to show.

export const MAX_IMAGE_BYTES = 12_582_912;
export const MAX_SIDE = 8192;
export const MAX_PIXELS = 16_000_000;

export const EMPTY_OR_TOO_LARGE = 'Immagine vuota o troppo grande: massimo 12 MiB.';
export const PNG_TRUNCATED = 'PNG incompleto';
export const PNG_ANIMATED = 'PNG animati non supportati: incolla un’immagine statica.';
export const PNG_TRAILING = 'PNG incompleto o dati extra non supportati.';
export const JPEG_CORRUPT = 'JPEG corrotto';
export const JPEG_TRUNCATED = 'JPEG incompleto';
export const UNSUPPORTED = 'Formato non supportato o corrotto: usa PNG o JPEG.';
export const RESOLUTION = 'Risoluzione eccessiva o non valida: massimo 16 megapixel, lato massimo 8192 px.';

export type ImageMime = 'image/png' | 'image/jpeg';

export interface Sniffed {
  mime: ImageMime;
  width: number;
  height: number;
}

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a] as const;

function u32(bytes: Uint8Array, at: number): number {
  return ((bytes[at]! << 24) | (bytes[at + 1]! << 16) | (bytes[at + 2]! << 8) | bytes[at + 3]!) >>> 0;
}

function u16(bytes: Uint8Array, at: number): number {
  return (bytes[at]! << 8) | bytes[at + 1]!;
}

function chunkType(bytes: Uint8Array, at: number): string {
  return String.fromCharCode(bytes[at]!, bytes[at + 1]!, bytes[at + 2]!, bytes[at + 3]!);
}

function isPng(bytes: Uint8Array): boolean {
  return (
    bytes.length >= 33 &&
    PNG_SIGNATURE.every((value, index) => bytes[index] === value) &&
    chunkType(bytes, 12) === 'IHDR'
  );
}

function pngSize(bytes: Uint8Array): [number, number] {
  const size: [number, number] = [u32(bytes, 16), u32(bytes, 20)];
  let at = 8;
  while (bytes.length - at >= 12) {
    const length = u32(bytes, at);
    // Compared as a subtraction: length + 12 may not fit the remaining bytes without overflow.
    if (length > bytes.length - at - 12) throw PNG_TRUNCATED;
    const type = chunkType(bytes, at + 4);
    if (type === 'acTL') throw PNG_ANIMATED;
    at += length + 12;
    if (type === 'IEND') {
      if (at !== bytes.length) throw PNG_TRAILING;
      return size;
    }
  }
  throw PNG_TRAILING;
}

function isFrameMarker(marker: number): boolean {
  return marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
}

/** The sides from the first frame header; [0, 0] when the walk stops before one. */
function jpegSize(bytes: Uint8Array): [number, number] {
  let at = 2;
  while (bytes.length - at >= 4) {
    if (bytes[at] !== 0xff) throw JPEG_CORRUPT;
    while (at + 1 < bytes.length && bytes[at + 1] === 0xff) at += 1;
    if (at + 1 >= bytes.length) break;
    const marker = bytes[at + 1]!;
    if (marker === 0xd9 || marker === 0xda) break;
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    if (bytes.length - at < 4) throw JPEG_TRUNCATED;
    const length = u16(bytes, at + 2);
    if (length < 2 || length > bytes.length - at - 2) throw JPEG_TRUNCATED;
    if (isFrameMarker(marker)) {
      if (length < 8) throw JPEG_CORRUPT;
      const segment = at + 2;
      return [u16(bytes, segment + 5), u16(bytes, segment + 3)];
    }
    at += 2 + length;
  }
  return [0, 0];
}

/** The format and pixel size of acceptable image bytes; throws the message to show otherwise. */
export function sniffImage(bytes: Uint8Array): Sniffed {
  if (bytes.length === 0 || bytes.length > MAX_IMAGE_BYTES) throw EMPTY_OR_TOO_LARGE;
  let mime: ImageMime;
  let width: number;
  let height: number;
  if (isPng(bytes)) {
    mime = 'image/png';
    [width, height] = pngSize(bytes);
  } else if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xd8) {
    mime = 'image/jpeg';
    [width, height] = jpegSize(bytes);
  } else {
    throw UNSUPPORTED;
  }
  if (width === 0 || height === 0 || width > MAX_SIDE || height > MAX_SIDE || width * height > MAX_PIXELS) {
    throw RESOLUTION;
  }
  return { mime, width, height };
}
