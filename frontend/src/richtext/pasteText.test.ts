import { describe, expect, it } from 'vitest';
import { storableText } from './pasteText';
import { isAllowedHref } from './links';

describe('pasted text the notebook can store', () => {
  it.each([
    ['plain text', 'ciao 😀 è', 'ciao 😀 è', 0],
    ['a NUL', 'a\u0000b', 'ab', 1],
    ['a lone high surrogate', 'a\uD83Db', 'ab', 1],
    ['a lone low surrogate at the start', '\uDE00ok', 'ok', 1],
    ['a reversed pair', '\uDE00\uD83D', '', 2],
    ['a pair next to a lone half', '\uD83D\uD83D\uDE00', '😀', 1],
  ])('%s', (_name, input, text, dropped) => {
    expect(storableText(input)).toEqual({ text, dropped });
  });
});

describe('link addresses', () => {
  it.each([
    ['https://example.org', true],
    ['HTTP://example.org/a?b', true],
    ['mailto:ada@example.org', true],
    ['https://', false],
    ['http:// spazio', false],
    ['mailto:', false],
    ['javascript:alert(1)', false],
    ['ftp://example.org', false],
  ])('%s', (href, allowed) => {
    expect(isAllowedHref(href)).toBe(allowed);
  });
});
