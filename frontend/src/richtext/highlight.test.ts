import { describe, expect, it } from 'vitest';
import { fold, highlightRanges, highlightWords } from './highlight';

const at = (text: string, pos = 0) => ({ text, pos });

describe('search highlights', () => {
  it.each([
    ['a prefix of a word', 'Il canvas infinito', ['can'], ['canvas']],
    ['accents and case folded on both sides', 'Città e CITTADINI', ['citta'], ['Città', 'CITTADINI']],
    ['a highlighted word with an accent', 'perche no', ['perché'], ['perche']],
    ['only word starts', 'riscanvas canvas', ['canvas'], ['canvas']],
    ['digits in runs', 'anno 2024, 20240', ['2024'], ['2024', '20240']],
    ['several words', 'uno due tre', ['tre', 'uno'], ['uno', 'tre']],
    ['no words', 'uno due', [], []],
    ['blank words', 'uno due', ['', '  '], []],
  ])('%s', (_name, text, words, expected) => {
    const ranges = highlightRanges([at(text, 10)], words);
    expect(ranges.map((range) => text.slice(range.from - 10, range.to - 10))).toEqual(expected);
  });

  it('keeps decomposed accents inside their word run', () => {
    const text = 'cafe\u0301 ok';
    expect(highlightRanges([at(text)], ['cafe'])).toEqual([{ from: 0, to: 5 }]);
    expect(fold('CAFÉ')).toBe('cafe');
  });

  it('stops examining further text nodes once the limit is reached', () => {
    const many = Array.from({ length: 5 }, (_, i) => at('a a a', i * 10));
    expect(highlightRanges(many, ['a'], 4)).toHaveLength(6);
    expect(highlightRanges(many, ['a'], 3)).toHaveLength(3);
    expect(highlightRanges(many, ['a'])).toHaveLength(15);
  });

  it('tells subscribers only about real changes of the words', () => {
    let calls = 0;
    const stop = highlightWords.subscribe(() => {
      calls += 1;
    });
    highlightWords.set(['uno']);
    highlightWords.set(['uno']);
    highlightWords.set([]);
    stop();
    highlightWords.set(['due']);
    highlightWords.set([]);
    expect(calls).toBe(2);
  });
});
