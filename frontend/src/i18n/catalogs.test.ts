import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { CATALOGS } from './catalogs';
import { LANGUAGES } from './languages';

const placeholders = (text: string): string[] =>
  [...text.matchAll(/\{\{[^}]*\}\}/g)].map((m) => m[0]).sort();

describe('catalogs', () => {
  const italian = CATALOGS['it-IT'];
  const keys = Object.keys(italian);

  it('hold exactly the same keys in all five languages', () => {
    for (const code of LANGUAGES) expect(Object.keys(CATALOGS[code]).sort()).toEqual([...keys].sort());
  });

  it('carry every placeholder of a key into each translation, and no text is empty', () => {
    const problems: string[] = [];
    for (const key of keys) {
      const expected = new Set([...placeholders(key), ...placeholders(italian[key]!)]);
      for (const code of LANGUAGES) {
        const text = CATALOGS[code][key]!;
        if (text.trim() === '') problems.push(`${code}: empty text for ${key}`);
        for (const placeholder of expected) {
          if (!text.includes(placeholder)) problems.push(`${code}: ${key} lacks ${placeholder}`);
        }
      }
    }
    expect(problems).toEqual([]);
  });

  it('keep leading and trailing spaces of fragment keys, since texts are joined around them', () => {
    for (const key of keys.filter((k) => k !== k.trim())) {
      for (const code of LANGUAGES) {
        const text = CATALOGS[code][key]!;
        expect(text.startsWith(' '), `${code} ${JSON.stringify(key)}`).toBe(key.startsWith(' '));
        expect(text.endsWith(' '), `${code} ${JSON.stringify(key)}`).toBe(key.endsWith(' '));
      }
    }
  });

  it('give coded errors a text that begins with their code', () => {
    const codes = keys.filter((k) => k.startsWith('[VL_') || k === 'ARCHIVE_LOCKED');
    expect(codes).toEqual(expect.arrayContaining(['[VL_DB_BUSY]', '[VL_SAVE_GENERATION]', 'ARCHIVE_LOCKED']));
    for (const code of codes) {
      for (const language of LANGUAGES) expect(CATALOGS[language][code]!.startsWith(code)).toBe(true);
    }
    expect(CATALOGS['en-US']['[VL_DB_BUSY]']).toBe(
      '[VL_DB_BUSY] Archive busy or open in another instance. Wait and retry.',
    );
    expect(CATALOGS['it-IT']['[VL_SAVE_GENERATION]']).toBe(
      '[VL_SAVE_GENERATION] Sessione, revisione o file cambiato. Le modifiche in memoria restano da salvare.',
    );
  });

  it.each([
    ['Edit', 'Edit', 'Bearbeiten', 'Modifica', 'Édition', 'Edición'],
    ['Paste', 'Paste', 'Einfügen', 'Incolla', 'Coller', 'Pegar'],
    ['Exit', 'Exit', 'Beenden', 'Esci', 'Quitter', 'Salir'],
    ['Quit Velmora Notes', 'Quit Velmora Notes', 'Velmora Notes beenden', 'Esci da Velmora Notes', 'Quitter Velmora Notes', 'Salir de Velmora Notes'],
  ])('translate the native menu label %s as the menus expect', (key, en, de, itText, fr, es) => {
    expect([
      CATALOGS['en-US'][key],
      CATALOGS['de-DE'][key],
      CATALOGS['it-IT'][key],
      CATALOGS['fr-FR'][key],
      CATALOGS['es-ES'][key],
    ]).toEqual([en, de, itText, fr, es]);
  });

  it('are plain flat JSON objects of strings (the native side parses the same files)', () => {
    for (const name of ['it', 'en', 'de', 'fr', 'es']) {
      const path = fileURLToPath(new URL(`../locales/${name}.json`, import.meta.url));
      const parsed: unknown = JSON.parse(readFileSync(path, 'utf8'));
      expect(Object.values(parsed as object).every((v) => typeof v === 'string')).toBe(true);
    }
  });
});
