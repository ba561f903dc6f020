// Search highlights inside the editors: every word run (letters and digits) that starts with one
// of the highlighted words, compared after folding accents and case. Collection stops once 1000
// highlights exist in an editor. The words live in one small store that the search panel sets
// and every editor follows; setting them is never an undo step.

export const HIGHLIGHT_LIMIT = 1000;
export const HIGHLIGHT_CLASS = 'search-match';

/** Accents and case folded away ("Città" and "citta" compare equal). */
export function fold(text: string): string {
  return text.normalize('NFD').replace(/\p{M}+/gu, '').toLowerCase();
}

const RUN = /[\p{L}\p{N}\p{M}]+/gu;

/** A text node's content and its position in the document. */
export interface TextAt {
  text: string;
  pos: number;
}

export interface Range {
  from: number;
  to: number;
}

/** The highlighted ranges over the text nodes, in order, at most `limit` of them. */
export function highlightRanges(texts: Iterable<TextAt>, words: readonly string[], limit = HIGHLIGHT_LIMIT): Range[] {
  const prefixes = [...new Set(words.map(fold).filter((word) => word !== ''))];
  const ranges: Range[] = [];
  if (prefixes.length === 0) return ranges;
  for (const { text, pos } of texts) {
    if (ranges.length >= limit) break;
    for (const match of text.matchAll(RUN)) {
      const folded = fold(match[0]);
      if (!prefixes.some((prefix) => folded.startsWith(prefix))) continue;
      const from = pos + match.index;
      ranges.push({ from, to: from + match[0].length });
    }
  }
  return ranges;
}

type Listener = () => void;

/** The words to highlight in every editor. */
class HighlightWords {
  private value: readonly string[] = [];
  private readonly listeners = new Set<Listener>();

  get words(): readonly string[] {
    return this.value;
  }

  set(words: readonly string[]): void {
    const next = [...words];
    if (next.length === this.value.length && next.every((word, i) => word === this.value[i])) return;
    this.value = next;
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const highlightWords = new HighlightWords();
