// The one step every error or status text passes through before it is shown. Native messages
// arrive as Italian texts, sometimes with a leading code, sometimes wrapped in another message
// ("Salvataggio fallito: [VL_DB_BUSY] ..."); a text in another catalog language is shown in the
// current one, and a code no catalog knows still reaches the user.
import { CATALOGS, SOURCE_LANGUAGE, type Catalog } from './catalogs';
import { LANGUAGES, type LanguageCode } from './languages';
import type { Values } from './i18n';

export const GENERIC_FAILURE =
  'Operazione non completata. Le modifiche in memoria sono conservate; riprova.';
export const SAVE_FAILED = 'Salvataggio fallito: {{v0}}';

const PLACEHOLDER = /\{\{\s*([^}\s,]+)[^}]*\}\}/g;
const NESTED_KEYS = ['fallito', 'Non salvato', 'non completata', 'Archivio non valido'];
const LEADING_CODE = /^(\[VL_[A-Z_]+\]|ARCHIVE_LOCKED)(?= |$)/;

interface Pattern {
  key: string;
  regex: RegExp;
  names: string[];
  nested: boolean;
}

function isPluralKey(key: string): boolean {
  return key.endsWith('_one') || key.endsWith('_other');
}

function escapeRegex(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function buildPatterns(catalogs: Readonly<Record<LanguageCode, Catalog>>): Pattern[] {
  const patterns: Pattern[] = [];
  for (const code of LANGUAGES) {
    for (const [key, text] of Object.entries(catalogs[code])) {
      if (isPluralKey(key) || !text.includes('{{')) continue;
      const names: string[] = [];
      let source = '';
      let last = 0;
      for (const match of text.matchAll(PLACEHOLDER)) {
        source += escapeRegex(text.slice(last, match.index));
        source += '([\\s\\S]*?)';
        names.push(match[1]!);
        last = match.index + match[0].length;
      }
      if (names.length === 0) continue;
      source += escapeRegex(text.slice(last));
      if (text.replace(PLACEHOLDER, '').length < 12) continue;
      patterns.push({
        key,
        regex: new RegExp(`^${source}$`),
        names,
        nested: NESTED_KEYS.some((part) => key.includes(part)),
      });
    }
  }
  // Stable sort: equal lengths keep catalog order.
  return patterns.sort((a, b) => b.key.length - a.key.length);
}

function buildTexts(catalogs: Readonly<Record<LanguageCode, Catalog>>): Map<string, string> {
  const texts = new Map<string, string>();
  for (const code of LANGUAGES) {
    for (const [key, text] of Object.entries(catalogs[code])) {
      if (isPluralKey(key) || text === '' || texts.has(text)) continue;
      texts.set(text, key);
    }
  }
  return texts;
}

export function messageOf(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (typeof value === 'object' && 'message' in value) {
    const message = (value as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return String(value);
}

export interface Display {
  /** The text a person reads: translated, without the error code. */
  (value: unknown): string;
  isSaveFailure(status: string): boolean;
  /** The error code inside a native text ("[VL_DB_BUSY]"), for a details line or a tooltip; null when none. */
  codeOf(value: unknown): string | null;
}

const ANY_CODE = /(^|: )(\[VL_[A-Z_]+\]|ARCHIVE_LOCKED) ?/;
const CODES = /(^|: )(\[VL_[A-Z_]+\]|ARCHIVE_LOCKED) (?=\S)/g;

/** The text without its error codes: a code says nothing to a person, its sentence does. */
function withoutCodes(text: string): string {
  return text.replace(CODES, '$1');
}

export function createDisplay(
  translate: (key: string, values?: Values) => string,
  language: () => LanguageCode,
  catalogs: Readonly<Record<LanguageCode, Catalog>> = CATALOGS,
): Display {
  const source = catalogs[SOURCE_LANGUAGE];
  const texts = buildTexts(catalogs);
  const patterns = buildPatterns(catalogs);
  const saveFailurePrefixes = LANGUAGES.map((code) => {
    const text = catalogs[code][SAVE_FAILED] ?? SAVE_FAILED;
    return text.slice(0, Math.max(0, text.indexOf('{{v0}}')));
  }).filter((prefix) => prefix !== '');

  // Inside a wrapping message an unknown detail ("blocco", a file name, a native text) is shown as
  // it is: replacing it by the generic failure text would hide the one useful part.
  const show = (value: unknown, nested: boolean): string => {
    const text = messageOf(value);
    if (text === '') return '';
    if (Object.prototype.hasOwnProperty.call(source, text)) return translate(text);
    const key = texts.get(text);
    if (key !== undefined) return translate(key);
    for (const pattern of patterns) {
      const match = pattern.regex.exec(text);
      if (!match) continue;
      const values: Values = {};
      pattern.names.forEach((name, index) => {
        if (name in values) return;
        const captured = match[index + 1] ?? '';
        values[name] = pattern.nested ? show(captured, true) : captured;
      });
      return translate(pattern.key, values);
    }
    const code = LEADING_CODE.exec(text)?.[1];
    const current = catalogs[language()];
    if (code !== undefined && Object.prototype.hasOwnProperty.call(current, code)) {
      return translate(code);
    }
    if (language() === SOURCE_LANGUAGE || (nested && code === undefined)) return text;
    const generic = translate(GENERIC_FAILURE);
    return code !== undefined ? `${code} ${generic}` : generic;
  };
  const display = ((value: unknown): string => withoutCodes(show(value, false))) as Display;
  display.codeOf = (value: unknown): string | null => ANY_CODE.exec(messageOf(value))?.[2] ?? null;

  display.isSaveFailure = (status: string): boolean =>
    saveFailurePrefixes.some((prefix) => status.startsWith(prefix));
  return display;
}
