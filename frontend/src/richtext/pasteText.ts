// Pasted text as the notebook can store it: NUL characters and unpaired surrogate halves (which
// no UTF-8 text can hold) are dropped, everything else is kept as it came.

export const CHARACTERS_DROPPED = 'Caratteri non validi tolti dal testo incollato: {{v0}}.';

// A NUL, a high surrogate not followed by a low one, or a low one not preceded by a high one.
const INVALID = /\u0000|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** The text without what cannot be stored, and how many characters were dropped. */
export function storableText(text: string): { text: string; dropped: number } {
  let dropped = 0;
  const cleaned = text.replace(INVALID, () => {
    dropped += 1;
    return '';
  });
  return { text: dropped === 0 ? text : cleaned, dropped };
}
