export { LANGUAGES, LANGUAGE_NAMES, SYSTEM_CHOICE, resolveLanguage } from './languages';
export type { LanguageCode, Preference } from './languages';
export { languageState, translate, currentLanguage } from './i18n';
export type { KeyValueStorage, LanguageHost, Values } from './i18n';
import { createDisplay } from './display';
import { currentLanguage, translate } from './i18n';

/** The display step bound to the live language state. */
export const display = createDisplay(translate, currentLanguage);
