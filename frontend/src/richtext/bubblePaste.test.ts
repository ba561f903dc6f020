import { describe, expect, it } from 'vitest';
import {
  HTML_IMAGE_UNSUPPORTED,
  MAX_DATA_URL_LENGTH,
  REMOTE_IMAGE,
  bubblePasteKind,
  decodeBase64,
  htmlImageSource,
  widthFromHtml,
  type PasteOffer,
} from './bubblePaste';

function offer(data: Record<string, string>, files: string[] = []): PasteOffer {
  return { types: Object.keys(data), getData: (type) => data[type] ?? '', files: files.map((type) => ({ type })) };
}

describe('bubblePasteKind', () => {
  it.each<[string, PasteOffer, ReturnType<typeof bubblePasteKind>]>([
    ['a PNG file', offer({ Files: '' }, ['image/png']), 'file'],
    ['a file beside HTML with an image', offer({ 'text/html': '<img src="x">', Files: '' }, ['text/plain', 'image/jpeg']), 'file'],
    ['a GIF file (refused later by the import, not read elsewhere)', offer({ Files: '' }, ['image/gif']), 'file'],
    ['HTML with an image', offer({ 'text/html': '<p>a</p><IMG src="data:image/png;base64,AA">' }), 'html'],
    ['HTML with a self-closed image', offer({ 'text/html': '<img/>' }), 'html'],
    ['a URI list naming a file', offer({ 'text/uri-list': '# comment\nfile:///home/u/a.png' }), 'system'],
    ['the type "Files" without an image file', offer({ Files: '' }, ['text/plain']), 'system'],
    ['no type at all', offer({}), 'system'],
    ['plain text', offer({ 'text/plain': 'hello' }), null],
    ['HTML without images', offer({ 'text/html': '<p>imgur is a site</p>', 'text/plain': 'x' }), null],
    ['a URI list of web addresses', offer({ 'text/uri-list': 'https://example.org/a.png' }), null],
  ])('%s → %s', (_name, data, expected) => {
    expect(bubblePasteKind(data)).toBe(expected);
  });
});

describe('widthFromHtml', () => {
  it.each<[string | null, number]>([
    [null, 280],
    ['', 280],
    ['wide', 280],
    ['NaN', 280],
    ['Infinity', 280],
    ['40', 80],
    ['80', 80],
    ['412.5', 412.5],
    ['1600', 1600],
    ['5000', 1600],
  ])('%j → %d', (value, expected) => {
    expect(widthFromHtml(value)).toBe(expected);
  });
});

describe('htmlImageSource', () => {
  const limit = MAX_DATA_URL_LENGTH;
  const prefix = 'data:image/png;base64,';
  it.each<[string, string | null, ReturnType<typeof htmlImageSource>]>([
    ['a PNG data address', 'data:image/png;base64,iVBO Rw==', { kind: 'data', base64: 'iVBORw==' }],
    ['a JPEG data address in capitals', 'DATA:IMAGE/JPEG;BASE64,/9j/', { kind: 'data', base64: '/9j/' }],
    ['a data address at the length limit', prefix + 'A'.repeat(limit - prefix.length), { kind: 'data', base64: 'A'.repeat(limit - prefix.length) }],
    ['a data address one character too long', prefix + 'A'.repeat(limit - prefix.length + 1), { kind: 'refused', message: HTML_IMAGE_UNSUPPORTED }],
    ['a GIF data address', 'data:image/gif;base64,R0lG', { kind: 'refused', message: HTML_IMAGE_UNSUPPORTED }],
    ['a data address without base64', 'data:image/png,%89PNG', { kind: 'refused', message: HTML_IMAGE_UNSUPPORTED }],
    ['a web address', 'https://example.org/a.png', { kind: 'refused', message: REMOTE_IMAGE }],
    ['a blob address', 'blob:https://example.org/1', { kind: 'refused', message: REMOTE_IMAGE }],
    ['a file address', 'file:///etc/passwd', { kind: 'refused', message: REMOTE_IMAGE }],
    ['no source', null, { kind: 'refused', message: REMOTE_IMAGE }],
  ])('%s', (_name, src, expected) => {
    expect(htmlImageSource(src)).toEqual(expected);
  });

  it('decodes base64 and refuses what is not', () => {
    expect([...decodeBase64('AQID')]).toEqual([1, 2, 3]);
    let error: unknown = null;
    try {
      decodeBase64('*not base64*');
    } catch (caught) {
      error = caught;
    }
    expect(error).toBe(HTML_IMAGE_UNSUPPORTED);
  });
});
