// Interface language state and catalog lookup. No React here: views subscribe through
// `subscribe` (the React side wraps it in a hook), so every translated text re-renders when the
// language or the preference changes.
import i18next, { type i18n as I18n } from 'i18next';
import { CATALOGS } from './catalogs';
import {
  FALLBACK_LANGUAGE,
  LANGUAGES,
  PREFERENCE_KEY,
  isLanguageCode,
  isPreference,
  resolveLanguage,
  type LanguageCode,
  type Preference,
} from './languages';

export type Values = Record<string, unknown>;

export const PREFERENCE_NOT_SAVED = 'Impossibile salvare la preferenza su questo dispositivo.';
export const UNSUPPORTED_LANGUAGE = 'Unsupported UI language';

/** The two native commands the language state uses; both may fail, and failures are ignored. */
export interface LanguageHost {
  preferences(): Promise<readonly string[]>;
  setLanguage(code: LanguageCode): Promise<void>;
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function createInstance(): I18n {
  const instance = i18next.createInstance();
  const resources: Record<string, { translation: Record<string, string> }> = {};
  for (const code of LANGUAGES) resources[code] = { translation: { ...CATALOGS[code] } };
  void instance.init({
    resources,
    lng: FALLBACK_LANGUAGE,
    fallbackLng: FALLBACK_LANGUAGE,
    supportedLngs: [...LANGUAGES],
    // Whole Italian sentences are the keys: they contain dots and colons.
    keySeparator: false,
    nsSeparator: false,
    returnEmptyString: false,
    returnNull: false,
    initAsync: false,
    showSupportNotice: false,
    interpolation: { escapeValue: false },
  });
  return instance;
}

class LanguageState {
  readonly i18n: I18n = createInstance();
  private preference: Preference = 'system';
  private locales: readonly string[] = [FALLBACK_LANGUAGE];
  private current: LanguageCode = FALLBACK_LANGUAGE;
  private readonly listeners = new Set<() => void>();
  private version = 0;

  get language(): LanguageCode {
    return this.current;
  }

  get choice(): Preference {
    return this.preference;
  }

  /** Changes whenever language or preference changes; lets views cache their snapshot. */
  get snapshot(): number {
    return this.version;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  translate(key: string, values: Values = {}): string {
    const language = this.current;
    const options: Values = { lng: language };
    for (const [name, value] of Object.entries(values)) {
      options[name] = name !== 'count' && typeof value === 'number' ? this.formatNumber(value) : value;
    }
    return this.i18n.t(key, options) as string;
  }

  formatNumber(value: number): string {
    return new Intl.NumberFormat(this.current).format(value);
  }

  formatDate(value: Date | string | number): string {
    const date = value instanceof Date ? value : new Date(value);
    if (Number.isNaN(date.getTime())) return String(value);
    return new Intl.DateTimeFormat(this.current, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
  }

  apply(code: LanguageCode): void {
    this.current = code;
    void this.i18n.changeLanguage(code);
    if (typeof document !== 'undefined') document.documentElement.lang = code;
    this.notify();
  }

  /** Start-up: stored preference, browser locales, then the native list when there is one. */
  async start(options: {
    storage?: KeyValueStorage | undefined;
    browserLocales?: readonly string[] | undefined;
    host?: LanguageHost | undefined;
  }): Promise<LanguageCode> {
    this.preference = readPreference(options.storage);
    const browser = (options.browserLocales ?? []).filter((locale) => locale !== '');
    this.locales = browser.length > 0 ? browser : [FALLBACK_LANGUAGE];
    this.apply(resolveLanguage(this.preference, this.locales));
    const host = options.host;
    if (host) {
      try {
        const native = await host.preferences();
        if (Array.isArray(native) && native.length > 0) this.locales = native.map(String);
      } catch {
        // The system's list is a refinement; without it the browser's list stands.
      }
      this.apply(resolveLanguage(this.preference, this.locales));
      await host.setLanguage(this.current).catch(() => undefined);
    }
    return this.current;
  }

  /** The language selector. Throws the message to show when the choice cannot be kept. */
  async choose(
    value: string,
    storage: KeyValueStorage | undefined,
    host?: LanguageHost,
  ): Promise<LanguageCode> {
    if (!isPreference(value)) throw UNSUPPORTED_LANGUAGE;
    try {
      if (!storage) throw new Error('no storage');
      if (value === 'system') storage.removeItem(PREFERENCE_KEY);
      else storage.setItem(PREFERENCE_KEY, value);
    } catch {
      throw PREFERENCE_NOT_SAVED;
    }
    this.preference = value;
    this.apply(resolveLanguage(value, this.locales));
    if (host) await host.setLanguage(this.current).catch(() => undefined);
    return this.current;
  }

  private notify(): void {
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
  }
}

function readPreference(storage: KeyValueStorage | undefined): Preference {
  try {
    const stored = storage?.getItem(PREFERENCE_KEY);
    return isPreference(stored) ? stored : 'system';
  } catch {
    return 'system';
  }
}

export const languageState = new LanguageState();
export type { LanguageState };

export function translate(key: string, values?: Values): string {
  return languageState.translate(key, values);
}

export function currentLanguage(): LanguageCode {
  return languageState.language;
}

export { isLanguageCode };
