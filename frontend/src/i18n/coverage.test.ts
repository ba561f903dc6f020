// Every text that can reach the screen has a translation: the keys the editor asks for in its own
// sources, and the messages the native side answers with. A text missing from a catalog shows up
// in Italian, or as the generic failure, only in the languages nobody tried.
import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CATALOGS } from './catalogs';
import { LANGUAGES } from './languages';

const EDITOR_SOURCES = fileURLToPath(new URL('..', import.meta.url));
const NATIVE_SOURCES = fileURLToPath(new URL('../../../src', import.meta.url));

function files(directory: string, keep: (name: string) => boolean): string[] {
  return readdirSync(directory).flatMap((name) => {
    const path = join(directory, name);
    if (statSync(path).isDirectory()) return files(path, keep);
    return keep(name) ? [path] : [];
  });
}

const unquote = (literal: string): string => JSON.parse(`"${literal.replace(/\\'/g, "'").replace(/"/g, '\\"').replace(/\\\\"/g, '\\"')}"`);

/** The literal first arguments of t(…) and translate(…) in the editor's own code. */
function keysAskedFor(source: string): string[] {
  const keys: string[] = [];
  for (const match of source.matchAll(/(?<![\w.$])(?:t|translate)\(\s*(['"])((?:\\.|(?!\1)[^\\])*)\1\s*[,)]/g)) {
    keys.push(unquote(match[2]!));
  }
  return keys;
}

/** The texts native code answers the editor with: command refusals, dialog texts, messages. */
function nativeMessages(source: string): string[] {
  const texts: string[] = [];
  const literal = '"((?:\\\\.|[^"\\\\])*)"';
  for (const match of source.matchAll(new RegExp(`(?:Reply::error|ui_language::text)\\(\\s*${literal}`, 'g'))) {
    texts.push(match[1]!);
  }
  // Message constants: a sentence, not a file name or an identifier.
  for (const match of source.matchAll(new RegExp(`constexpr std::string_view k\\w+ = ${literal};`, 'g'))) {
    if (/^[A-ZÀ-Ý][^ ]* .*[a-zà-ý]/.test(match[1]!)) texts.push(match[1]!);
  }
  return texts.map((text) => JSON.parse(`"${text}"`) as string);
}

/** The coded messages of the native diagnostics table: {"DB_BUSY", "Archivio occupato…"}. */
function nativeCodes(source: string): [string, string][] {
  const table = /\{"([A-Z_]+)",\s*((?:"(?:\\.|[^"\\])*"\s*)+)\}/g;
  return [...source.matchAll(table)].map((match) => [
    `[VL_${match[1]}]`,
    [...match[2]!.matchAll(/"((?:\\.|[^"\\])*)"/g)].map((part) => JSON.parse(`"${part[1]}"`) as string).join(''),
  ]);
}

// Native texts that never reach a person: a table name inside an integrity report, and the refusal
// of a language the editor never asks for (it sets only its own five).
const NEVER_SHOWN = new Set(['FTS5 table main.search_index', 'Unsupported UI language']);

/** Where `key` (or, for a counted text, its singular and plural) lacks a text. */
function gaps(key: string): string[] {
  const problems: string[] = [];
  for (const code of LANGUAGES) {
    const catalog = CATALOGS[code];
    const forms = key in catalog ? [key] : [`${key}_one`, `${key}_other`];
    for (const form of forms) {
      if ((catalog[form] ?? '').trim() === '') problems.push(`${code}: ${JSON.stringify(form)}`);
    }
  }
  return problems;
}

describe('the scanners find what they are meant to', () => {
  it.each<[string, string, string[]]>([
    ['plain and double quotes', `t('Salva'); t("Annulla", { v0: 1 })`, ['Salva', 'Annulla']],
    ['an escaped quote', `t('L\\'archivio')`, ["L'archivio"]],
    ['translate and a call across lines', `translate(\n  'Chiudi',\n)`, ['Chiudi']],
    ['not a variable, a member call or a longer name', `t(key); i18n.t('x'); format('y'); alert('z')`, []],
  ])('keys: %s', (_name, source, expected) => {
    expect(keysAskedFor(source)).toEqual(expected);
  });

  it('native texts: refusals, dialog titles and message constants, not file names', () => {
    const source = [
      'respond(Reply::error("Le password non coincidono", 400));',
      'request.title = ui_language::text("Apri archivio Velmora Notes");',
      'constexpr std::string_view kWait = "Attendi il completamento del backup";',
      'inline constexpr std::string_view kLockName = "workspace.lock";',
      'return Reply::error(result.error().text());',
    ].join('\n');
    expect(nativeMessages(source)).toEqual([
      'Le password non coincidono',
      'Apri archivio Velmora Notes',
      'Attendi il completamento del backup',
    ]);
    expect(nativeCodes('{"DB_BUSY", "Archivio occupato. "\n "Riprova."},')).toEqual([['[VL_DB_BUSY]', 'Archivio occupato. Riprova.']]);
  });
});

describe('every text that can be shown is in all five catalogs', () => {
  it('each key the editor asks for', () => {
    const sources = files(EDITOR_SOURCES, (name) => /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name));
    const asked = new Set(sources.flatMap((path) => keysAskedFor(readFileSync(path, 'utf8'))));
    // A scanner that found nothing would make the check pass on any catalog.
    expect(asked.size).toBeGreaterThan(100);
    expect([...asked].flatMap(gaps)).toEqual([]);
  });

  it('each message the native side answers with', () => {
    const sources = files(NATIVE_SOURCES, (name) => /\.(cpp|h)$/.test(name) && !/_(test|fuzz|bench)\.cpp$/.test(name));
    const messages = new Set(sources.flatMap((path) => nativeMessages(readFileSync(path, 'utf8'))));
    expect(messages.size).toBeGreaterThan(10);
    expect([...messages].filter((text) => !NEVER_SHOWN.has(text)).flatMap(gaps)).toEqual([]);
  });

  it('each coded native message, under its code and with the native text in Italian', () => {
    const codes = nativeCodes(readFileSync(join(NATIVE_SOURCES, 'main/diagnostics.cpp'), 'utf8'));
    expect(codes.map(([code]) => code)).toContain('[VL_DB_BUSY]');
    for (const [code, text] of codes) {
      expect(gaps(code), code).toEqual([]);
      expect(CATALOGS['it-IT'][code]).toBe(`${code} ${text}`);
      for (const language of LANGUAGES) expect(CATALOGS[language][code]!.startsWith(`${code} `), `${language} ${code}`).toBe(true);
    }
  });
});
