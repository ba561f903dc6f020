import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { validateDocument, isIdentifier } from './validate';
import { readJson, JsonNumber, compareBytes, utf8Length } from './json';

const FIXTURES = fileURLToPath(new URL('../../../testdata/documents/', import.meta.url));

interface Entry {
  file: string;
  expected?: string | null;
  expectedPrefix?: string;
}

const index = JSON.parse(readFileSync(FIXTURES + 'index.json', 'utf8')) as Entry[];

describe('document check against the shared fixtures', () => {
  it.each(index.map((entry) => [entry.file, entry] as const))('%s', (file, entry) => {
    const outcome = validateDocument(readFileSync(FIXTURES + file, 'utf8'));
    if (entry.expectedPrefix !== undefined) expect(outcome).toMatch(new RegExp('^' + entry.expectedPrefix));
    else expect(outcome).toBe(entry.expected);
  });
});

describe('document check limits', () => {
  const base = readFileSync(FIXTURES + 'accepted-lesson.json', 'utf8');

  it('refuses a text of 10,000,000 bytes before parsing and accepts 9,999,999', () => {
    // Pad inside the JSON with whitespace so that only the size differs; "é" counts two bytes.
    const pad = (bytes: number) => base.slice(0, -1) + ' '.repeat(bytes - utf8Length(base)) + '}';
    expect(validateDocument(pad(9_999_999))).toBeNull();
    expect(validateDocument(pad(10_000_000))).toBe('Archivio non valido: dimensione massima 10 MB');
    const wide = 'é'.repeat(5_000_000);
    expect(validateDocument(wide)).toBe('Archivio non valido: dimensione massima 10 MB');
  });

  it('counts rich-text nodes per document: 49,999 pass, 50,000 fail', () => {
    const lesson = JSON.parse(base);
    const withTexts = (count: number) => {
      // doc + paragraph + texts
      const texts = Array.from({ length: count - 2 }, () => ({ type: 'text', text: 'x' }));
      lesson.blocks[0].content = { type: 'doc', content: [{ type: 'paragraph', content: texts }] };
      return JSON.stringify(lesson);
    };
    expect(validateDocument(withTexts(49_999))).toBeNull();
    expect(validateDocument(withTexts(50_000))).toBe('Archivio non valido: profondità o numero nodi');
  });

  it('survives pathological nesting without a stack overflow', () => {
    expect(validateDocument('['.repeat(100_000) + ']'.repeat(100_000))).toMatch(/^JSON non valido: /);
  });
});

describe('JSON reader', () => {
  it.each([
    ['1', true],
    ['0', true],
    ['1.0', false],
    ['1e0', false],
    ['-1', false],
    ['-0', false],
  ])('reads %s as whole: %s', (text, whole) => {
    const value = readJson(text);
    expect(value).toBeInstanceOf(JsonNumber);
    expect((value as JsonNumber).whole).toBe(whole);
  });

  it.each(['', '{', '{"a":1,}', '[1,]', '01', '1e400', '"\\ud800"', '"\\x"', '"a\nb"', 'nul', '{} x', "{'a':1}"])(
    'refuses %j',
    (text) => {
      expect(() => readJson(text)).toThrow();
    },
  );

  it('keeps __proto__ as an ordinary key and lets the last duplicate win', () => {
    const value = readJson('{"__proto__":1,"a":1,"a":2}') as Map<string, JsonNumber>;
    expect([...value.keys()]).toEqual(['__proto__', 'a']);
    expect(value.get('a')!.value).toBe(2);
  });

  it('decodes escapes and surrogate pairs', () => {
    expect(readJson('"\\u00e8\\n\\ud83d\\ude00\\/"')).toBe('è\n😀/');
  });

  it('orders keys by UTF-8 bytes', () => {
    const keys = ['b', '\uffff', 'a', '😀', 'B'];
    expect([...keys].sort(compareBytes)).toEqual(['B', 'a', 'b', '\uffff', '😀']);
  });

  it.each([
    ['a', true],
    ['x'.repeat(100), true],
    ['x'.repeat(101), false],
    ['_a', false],
    ['constructor', false],
    ['Constructor', true],
    ['', false],
  ])('identifier %j: %s', (id, ok) => {
    expect(isIdentifier(id)).toBe(ok);
  });
});
