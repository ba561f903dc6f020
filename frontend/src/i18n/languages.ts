// Supported interface languages and the rule that picks one from the system's locale list.

export const LANGUAGES = ['en-US', 'de-DE', 'it-IT', 'fr-FR', 'es-ES'] as const;
export type LanguageCode = (typeof LANGUAGES)[number];
export type Preference = LanguageCode | 'system';

export const LANGUAGE_NAMES: Record<LanguageCode, string> = {
  'en-US': 'English',
  'de-DE': 'Deutsch',
  'it-IT': 'Italiano',
  'fr-FR': 'Français',
  'es-ES': 'Español',
};

/** Label of the "system" choice; an Italian catalog key like every other interface text. */
export const SYSTEM_CHOICE = 'Automatica · lingua del sistema';

export const PREFERENCE_KEY = 'velmora-notes.ui-language';
export const FALLBACK_LANGUAGE: LanguageCode = 'en-US';

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === 'string' && (LANGUAGES as readonly string[]).includes(value);
}

export function isPreference(value: unknown): value is Preference {
  return value === 'system' || isLanguageCode(value);
}

/**
 * With "system", the first locale whose language part matches one of ours decides; regional
 * variants we do not carry map to the language we do carry ("de_CH" → "de-DE"); nothing
 * matching means English.
 */
export function resolveLanguage(preference: Preference, locales: readonly string[]): LanguageCode {
  if (preference !== 'system') return preference;
  for (const locale of locales) {
    const language = locale.replace(/_/g, '-').split('-')[0]!.toLowerCase();
    if (language === '') continue;
    const match = LANGUAGES.find((code) => code.startsWith(language + '-'));
    if (match) return match;
  }
  return FALLBACK_LANGUAGE;
}
