import { afterEach, describe, expect, it } from 'vitest';
import { resolveLanguage, PREFERENCE_KEY, type Preference } from './languages';
import { languageState, PREFERENCE_NOT_SAVED, UNSUPPORTED_LANGUAGE, type KeyValueStorage } from './i18n';

class MemoryStorage implements KeyValueStorage {
  readonly map = new Map<string, string>();
  failWrites = false;
  failReads = false;
  getItem(key: string): string | null {
    if (this.failReads) throw new Error('denied');
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failWrites) throw new Error('quota');
    this.map.set(key, value);
  }
  removeItem(key: string): void {
    if (this.failWrites) throw new Error('quota');
    this.map.delete(key);
  }
}

describe('resolveLanguage', () => {
  it.each<[Preference, string[], string]>([
    ['system', ['pt-BR'], 'en-US'],
    ['system', ['de_CH'], 'de-DE'],
    ['system', ['pt-BR', 'fr-CA', 'de-DE'], 'fr-FR'],
    ['system', ['IT'], 'it-IT'],
    ['system', ['es-419'], 'es-ES'],
    ['system', [], 'en-US'],
    ['system', ['', 'zh-Hans-CN'], 'en-US'],
    ['de-DE', ['it-IT'], 'de-DE'],
  ])('%s with %j gives %s', (preference, locales, expected) => {
    expect(resolveLanguage(preference, locales)).toBe(expected);
  });
});

describe('language state', () => {
  afterEach(() => languageState.apply('en-US'));

  const host = (preferences: string[] | Error) => {
    const sent: string[] = [];
    return {
      sent,
      preferences: async () => {
        if (preferences instanceof Error) throw preferences;
        return preferences;
      },
      setLanguage: async (code: string) => {
        sent.push(code);
      },
    };
  };

  it('starts from the stored preference, else the native list, else the browser list', async () => {
    const storage = new MemoryStorage();
    const native = host(['fr-FR']);
    expect(await languageState.start({ storage, browserLocales: ['de-DE'], host: native })).toBe('fr-FR');
    expect(native.sent).toEqual(['fr-FR']);

    storage.map.set(PREFERENCE_KEY, 'es-ES');
    expect(await languageState.start({ storage, browserLocales: ['de-DE'], host: host(['fr-FR']) })).toBe('es-ES');

    storage.map.set(PREFERENCE_KEY, 'klingon');
    expect(await languageState.start({ storage, browserLocales: ['de-AT'], host: host([]) })).toBe('de-DE');
    expect(await languageState.start({ storage, browserLocales: ['it'], host: host(new Error('x')) })).toBe('it-IT');

    storage.failReads = true;
    expect(await languageState.start({ storage, browserLocales: [] })).toBe('en-US');
  });

  it('stores a chosen preference, refuses unknown ones and keeps the old choice when storage fails', async () => {
    const storage = new MemoryStorage();
    await languageState.start({ storage, browserLocales: ['it-IT'] });
    const native = host([]);
    expect(await languageState.choose('de-DE', storage, native)).toBe('de-DE');
    expect(storage.map.get(PREFERENCE_KEY)).toBe('de-DE');
    expect(native.sent).toEqual(['de-DE']);

    await expect(languageState.choose('pt-BR', storage)).rejects.toBe(UNSUPPORTED_LANGUAGE);
    storage.failWrites = true;
    await expect(languageState.choose('fr-FR', storage)).rejects.toBe(PREFERENCE_NOT_SAVED);
    expect(languageState.language).toBe('de-DE');
    expect(languageState.choice).toBe('de-DE');

    storage.failWrites = false;
    expect(await languageState.choose('system', storage)).toBe('it-IT');
    expect(storage.map.has(PREFERENCE_KEY)).toBe(false);
  });

  it('notifies subscribers on every change', async () => {
    let calls = 0;
    const stop = languageState.subscribe(() => (calls += 1));
    languageState.apply('fr-FR');
    languageState.apply('es-ES');
    stop();
    languageState.apply('it-IT');
    expect(calls).toBe(2);
  });
});

describe('formatting', () => {
  afterEach(() => languageState.apply('en-US'));
  const noon = new Date(Date.UTC(2024, 2, 5, 12, 0, 0));

  it.each([
    ['en-US', /Mar 5, 2024/, '1,234,567.5'],
    ['de-DE', /05\.03\.2024/, '1.234.567,5'],
    ['fr-FR', /5 mars 2024/, '1\u202f234\u202f567,5'],
    ['it-IT', /5 mar 2024/, '1.234.567,5'],
    ['es-ES', /5 mar 2024/, '1.234.567,5'],
  ] as const)('in %s formats dates and numbers the local way', (language, date, number) => {
    languageState.apply(language);
    expect(languageState.formatDate(noon)).toMatch(date);
    expect(languageState.formatNumber(1234567.5)).toBe(number);
  });
});
