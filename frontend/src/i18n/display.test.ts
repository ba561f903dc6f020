import { afterEach, describe, expect, it } from 'vitest';
import { createDisplay } from './display';
import { CATALOGS } from './catalogs';
import { languageState, translate, currentLanguage } from './i18n';
import type { LanguageCode } from './languages';

const display = createDisplay(translate, currentLanguage);
const GENERIC_EN = CATALOGS['en-US']['Operazione non completata. Le modifiche in memoria sono conservate; riprova.'];
const BUSY_IT = '[VL_DB_BUSY] Archivio occupato o aperto in un’altra istanza. Attendi e riprova.';
const BUSY_EN = '[VL_DB_BUSY] Archive busy or open in another instance. Wait and retry.';
/** What a person reads of a coded text: its sentence, never the code. */
const plain = (text: string) => text.replace(/^(\[VL_[A-Z_]+\]|ARCHIVE_LOCKED) /, '');

afterEach(() => languageState.apply('en-US'));

describe('translate', () => {
  it('falls back to English for a missing or empty text, then to the key itself', () => {
    // An empty catalog text is simulated through the live resource, then put back.
    languageState.i18n.addResource('de-DE', 'translation', 'Riprova', '');
    languageState.apply('de-DE');
    expect(translate('Riprova')).toBe('Retry');
    expect(translate('Testo che nessun catalogo conosce.')).toBe('Testo che nessun catalogo conosce.');
    languageState.i18n.addResource('de-DE', 'translation', 'Riprova', CATALOGS['de-DE']['Riprova']!);
  });

  it('fills placeholders without escaping and formats numbers in the language', () => {
    languageState.apply('de-DE');
    expect(translate('Salvataggio fallito: {{v0}}', { v0: '<b>&"' })).toBe('Speichern fehlgeschlagen: <b>&"');
    expect(translate('{{v0}} MiB', { v0: 1234.5 })).toBe('1.234,5 MiB');
    languageState.apply('en-US');
    expect(translate('{{v0}} MiB', { v0: 1234.5 })).toBe('1,234.5 MiB');
  });

  it.each<[LanguageCode, string, number, string]>([
    ['en-US', 'bubbles', 1, '1 bubble'],
    ['en-US', 'bubbles', 0, '0 bubbles'],
    ['en-US', 'lessons', 2500, '2,500 lessons'],
    ['it-IT', 'folders', 1, '1 cartella'],
    ['de-DE', 'links', 1200, '1.200 Verbindungen'],
    ['fr-FR', 'bubbles', 0, '0 bulle'],
    ['en-US', 'unanchored', 3, 'Without anchor: 3'],
  ])('in %s, %s with count %d reads %j', (language, key, count, expected) => {
    languageState.apply(language);
    expect(translate(key, { count }).replace(/\u202f|\u00a0/g, ' ')).toBe(expected);
  });
});

describe('display', () => {
  it.each<[LanguageCode, unknown, string]>([
    // Plain Italian keys and texts of other catalogs.
    ['en-US', 'Salvato in locale', 'Saved locally'],
    ['fr-FR', 'Lokal gespeichert', 'Enregistré localement'],
    ['it-IT', 'Saved locally', 'Salvato in locale'],
    ['en-US', '', ''],
    ['en-US', new Error('Snapshot obsoleto'), 'Outdated snapshot'],
    ['en-US', { message: 'Riprova' }, 'Retry'],
    // Coded errors.
    ['en-US', BUSY_IT, plain(BUSY_EN)],
    ['it-IT', BUSY_IT, plain(BUSY_IT)],
    ['en-US', '[VL_DB_BUSY] testo nativo cambiato', plain(BUSY_EN)],
    ['en-US', '[VL_FUTURE_CODE] Qualcosa di nuovo.', GENERIC_EN!],
    ['it-IT', '[VL_FUTURE_CODE] Qualcosa di nuovo.', 'Qualcosa di nuovo.'],
    ['de-DE', '[VL_DBBUSY]x', CATALOGS['de-DE']['Operazione non completata. Le modifiche in memoria sono conservate; riprova.']!],
    ['en-US', 'ARCHIVE_LOCKED', plain(CATALOGS['en-US']['ARCHIVE_LOCKED']!)],
    // Unknown messages.
    ['it-IT', 'Messaggio nativo sconosciuto', 'Messaggio nativo sconosciuto'],
    ['en-US', 'Messaggio nativo sconosciuto', GENERIC_EN!],
    // Patterns, with nested messages translated too.
    ['en-US', `Salvataggio fallito: ${BUSY_IT}`, `Save failed: ${plain(BUSY_EN)}`],
    ['es-ES', 'Save failed: Snapshot obsoleto', 'Error al guardar: Instantánea obsoleta'],
    ['en-US', 'Operazione non completata: Archivio non valido: dimensione massima 10 MB', 'Operation not completed: Invalid archive: maximum size 10 MB'],
    ['en-US', 'Archivio non valido: blocco', 'Invalid archive: blocco'],
    ['de-DE', 'Verificato il 3 marzo; nessun cambiamento rilevato nei metadati del file.', 'Verifiziert am 3 marzo; keine Änderung an den Dateimetadaten festgestellt.'],
    ['fr-FR', 'Sposta bollicina Idea', 'Déplacer la bulle Idea'],
  ])('in %s shows %j as %j', (language, input, expected) => {
    languageState.apply(language);
    expect(display(input)).toBe(expected);
  });

  it('finds the code of a native text for its details, and none in a plain one', () => {
    expect(display.codeOf(BUSY_IT)).toBe('[VL_DB_BUSY]');
    expect(display.codeOf(`Salvataggio fallito: ${BUSY_IT}`)).toBe('[VL_DB_BUSY]');
    expect(display.codeOf('ARCHIVE_LOCKED')).toBe('ARCHIVE_LOCKED');
    expect(display.codeOf('Salvato in locale')).toBeNull();
    expect(display.codeOf('Titolo [VL_X] nel mezzo')).toBeNull();
  });

  it('shows a German catalog text in French', () => {
    languageState.apply('fr-FR');
    expect(display(CATALOGS['de-DE']['Il cestino è vuoto.'])).toBe('La corbeille est vide.');
  });

  it('does not translate captured values of patterns that carry user text', () => {
    languageState.apply('en-US');
    // "Chiudi {{v0}}" is too short to be a pattern; "Sposta bollicina {{v0}}" is one, but its title stays as typed.
    expect(display('Sposta bollicina Salvato in locale')).toBe('Move bubble Salvato in locale');
  });

  it.each([
    ['Salvataggio fallito: x', true],
    ['Save failed: x', true],
    ['Speichern fehlgeschlagen: x', true],
    ['Échec de l’enregistrement : x', true],
    ['Error al guardar: x', true],
    ['Salvato in locale', false],
    ['Operazione non completata: x', false],
  ])('counts %j as a save failure: %s', (status, expected) => {
    expect(display.isSaveFailure(status)).toBe(expected);
  });
});

describe('coded and nested errors in every language', () => {
  const languages: LanguageCode[] = ['en-US', 'de-DE', 'it-IT', 'fr-FR', 'es-ES'];
  const codes = Object.keys(CATALOGS['it-IT']).filter((key) => key.startsWith('[VL_'));

  it.each(languages)('in %s every coded native text shows that language’s text, alone and inside a save failure', (language) => {
    languageState.apply(language);
    const catalog = CATALOGS[language];
    for (const code of codes) {
      const native = CATALOGS['it-IT'][code]!;
      const sentence = plain(catalog[code]!);
      expect(display(native)).toBe(sentence);
      expect(display(`Salvataggio fallito: ${native}`)).toBe(catalog['Salvataggio fallito: {{v0}}']!.replace('{{v0}}', sentence));
      expect(display(`Operazione non completata: Salvataggio fallito: ${native}`)).toBe(
        catalog['Operazione non completata: {{v0}}']!.replace(
          '{{v0}}',
          catalog['Salvataggio fallito: {{v0}}']!.replace('{{v0}}', sentence),
        ),
      );
      // The code stays within reach for a details line or tooltip.
      expect(display.codeOf(`Salvataggio fallito: ${native}`)).toBe(code);
    }
  });
});
