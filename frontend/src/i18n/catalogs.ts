// The five catalogs, keyed by language code. Italian texts are the keys; the same files are
// compiled into the native shell for its menus and dialog titles.
import it from '../locales/it.json';
import en from '../locales/en.json';
import de from '../locales/de.json';
import fr from '../locales/fr.json';
import es from '../locales/es.json';
import type { LanguageCode } from './languages';

export type Catalog = Readonly<Record<string, string>>;

export const CATALOGS: Readonly<Record<LanguageCode, Catalog>> = {
  'en-US': en,
  'de-DE': de,
  'it-IT': it,
  'fr-FR': fr,
  'es-ES': es,
};

export const SOURCE_LANGUAGE: LanguageCode = 'it-IT';
