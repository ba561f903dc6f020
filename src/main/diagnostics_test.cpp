/*
 * Pins the exact strings that leave the diagnostics functions, since those strings are what the
 * user reads. The tests follow an error's path: `coded` builds the bracketed text, `archive` sorts
 * an error by SQLite code, errno or wording, `ipc` decides what may pass when the sensitive flag
 * is set, and `ui` applies `archive` to a failed result. Most cases sit in tables of input and
 * expected output, and expectations are usually built with `coded`, so a reworded message needs a
 * change only where it is spelled out. No state is shared, so the tests can run in any order.
 */
#include "main/diagnostics.h"

#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

namespace velmora::diagnostics {
namespace {

// Here the full texts are written out by hand. The other tests build their coded expectations with
// `coded` itself, so a wrong message in the table would cancel out there and show up only here.
TEST(DiagnosticsCoded, TextIsCodeInBracketsThenMessage) {
  // `coded` uses the enum value as an index into the text table, so the order of the two must
  // agree. This is the last entry, index 8; the two checks below cover indexes 1 and 0. A row
  // inserted in the table but not in the enum would shift at least this one.
  EXPECT_EQ(coded(Code::kStorageUnknown),
            "[VL_STORAGE_UNKNOWN] Operazione archivio non completata. Conserva le modifiche in memoria e riprova.");
  EXPECT_EQ(coded(Code::kDbBusy), "[VL_DB_BUSY] Archivio occupato o aperto in un’altra istanza. Attendi e riprova.");
  // The apostrophe is the typographic one. Texts are compared byte by byte throughout, so a plain
  // ASCII apostrophe would make this and the matching in `archive` fail.
  EXPECT_EQ(coded(Code::kArchiveLinks),
            "[VL_ARCHIVE_LINKS] L’archivio ha più collegamenti fisici. Crea una copia indipendente prima di aprirlo o "
            "ripristinarlo; nessun dato modificato.");
}

// The flag matters just for texts that `ipc` does not recognise: "Lezione mancante" comes back
// unchanged with false and becomes the STORAGE_UNKNOWN text with true. Recognised texts are
// therefore tested with true, the setting under which a missing list entry would show.
TEST(DiagnosticsIpc, PassesListedTextsAndHidesOthersWhenSensitive) {
  const std::string unknown = coded(Code::kStorageUnknown);
  // Rows are filled by position, so the order of these members is part of the table's format.
  struct Case {
    std::string text;
    bool sensitive;
    std::string expected;
  };
  // Matching is by whole text except for the "Esportazione" prefix and the prefixes in
  // `explains_input`. "Archivio non valido: blocco" passes by its prefix whatever follows the
  // colon, while "Rimozione permanente vietata: usa cestino" passes only as a complete sentence.
  const Case cases[] = {
      {"Lezione mancante", false, "Lezione mancante"},
      {"Lezione mancante", true, unknown},
      {coded(Code::kSaveGeneration), true, coded(Code::kSaveGeneration)},
      {coded(Code::kDiskFull), true, coded(Code::kDiskFull)},
      {"ARCHIVE_LOCKED", true, "ARCHIVE_LOCKED"},
      {"La nuova password deve essere diversa da quella corrente", true,
       "La nuova password deve essere diversa da quella corrente"},
      {"Password non valida oppure archivio cifrato danneggiato/incompatibile", true,
       "Password non valida oppure archivio cifrato danneggiato/incompatibile"},
      {std::string(kCleanupPlaintextText), true, std::string(kCleanupPlaintextText)},
      // Why the editor's own patch was refused tells nothing about the file.
      {"Archivio non valido: blocco", true, "Archivio non valido: blocco"},
      {"Rimozione permanente vietata: usa cestino", true, "Rimozione permanente vietata: usa cestino"},
      // An export explains its own refusal and names what failed with coded texts only.
      {"Esportazione annullata; nessun file scritto", true, "Esportazione annullata; nessun file scritto"},
      // A coded prefix alone is not a coded text: the message could carry anything after it.
      {"[VL_DB_BUSY] /home/user/secret.velmoranotes", true, unknown},
      {"[VL_DB_BUSY] /home/user/secret.velmoranotes", false, "[VL_DB_BUSY] /home/user/secret.velmoranotes"},
  };
  // The text is printed on failure to identify the row. Where two rows share a text and differ in
  // the flag, the expected value in the failure output tells them apart.
  for (const auto& c : cases) EXPECT_EQ(ipc(c.text, c.sensitive), c.expected) << c.text;
}

// Extended codes carry the primary code in their low byte, and `archive` classifies by that byte.
// SQLITE_BUSY_SNAPSHOT is 517, or 5 + 2 * 256, so masking with 0xff leaves 5, SQLITE_BUSY. Without
// the mask, the three extended codes in this table would fall to STORAGE_UNKNOWN.
TEST(DiagnosticsArchive, SqliteCodesMapToTheirClass) {
  struct Case {
    int code;
    Code expected;
  };
  // The last five rows have no case of their own in the switch and pin its default. Giving one of
  // them a class later means moving its row too.
  const Case cases[] = {
      {SQLITE_PERM, Code::kAccessDenied},     {SQLITE_READONLY, Code::kAccessDenied},
      {SQLITE_AUTH, Code::kAccessDenied},     {SQLITE_BUSY, Code::kDbBusy},
      {SQLITE_LOCKED, Code::kDbBusy},         {SQLITE_PROTOCOL, Code::kDbBusy},
      {SQLITE_IOERR, Code::kStorageIo},       {SQLITE_IOERR_FSYNC, Code::kStorageIo},
      {SQLITE_CANTOPEN, Code::kStorageIo},    {SQLITE_CORRUPT, Code::kInvalidDatabase},
      {SQLITE_NOTADB, Code::kInvalidDatabase}, {SQLITE_FULL, Code::kDiskFull},
      {SQLITE_ABORT, Code::kIntegrity},       {SQLITE_SCHEMA, Code::kIntegrity},
      {SQLITE_CONSTRAINT_UNIQUE, Code::kIntegrity}, {SQLITE_BUSY_SNAPSHOT, Code::kDbBusy},
      {SQLITE_INTERNAL, Code::kStorageUnknown}, {SQLITE_NOMEM, Code::kStorageUnknown},
      {SQLITE_MISUSE, Code::kStorageUnknown}, {SQLITE_RANGE, Code::kStorageUnknown},
      {SQLITE_TOOBIG, Code::kStorageUnknown},
  };
  // The message "x" matches no known wording, which shows that a nonzero result code decides
  // alone: `archive` returns before it looks at the text.
  for (const auto& c : cases) EXPECT_EQ(archive(Error::sqlite(c.code, "x")), coded(c.expected)) << c.code;
}

// File errors are sorted by errno with a different fallback from SQLite errors: an unlisted value
// gives STORAGE_IO, not STORAGE_UNKNOWN. EROFS takes that fallback, so a read-only file system
// reads as an I/O failure, while SQLITE_READONLY reads as denied access.
TEST(DiagnosticsArchive, FileErrorsMapByKind) {
  struct Case {
    int errno_value;
    Code expected;
  };
  const Case cases[] = {
      {EACCES, Code::kAccessDenied}, {EPERM, Code::kAccessDenied}, {EWOULDBLOCK, Code::kDbBusy},
      {ENOSPC, Code::kDiskFull},     {ENOENT, Code::kStorageIo},   {EROFS, Code::kStorageIo},
      {EIO, Code::kStorageIo},
  };
  for (const auto& c : cases) EXPECT_EQ(archive(Error::io(c.errno_value, "op")), coded(c.expected)) << c.errno_value;
}

// Without a result code or errno, the wording picks the class, so the strings here act as a
// contract with the code that produces them.
TEST(DiagnosticsArchive, OtherErrorsByText) {
  struct Case {
    Error error;
    std::string expected;
  };
  // Some texts are matched whole and others by their start. "Asset iniziale inatteso" passes, but
  // one added "!" makes it STORAGE_UNKNOWN; "Sessione non valida" needs just its first word to
  // give SAVE_GENERATION, so its ending can change freely.
  const Case cases[] = {
      {Error::message("L’archivio ha più collegamenti fisici (hard link). Dettagli"), coded(Code::kArchiveLinks)},
      {Error::message("Password non valida oppure archivio cifrato danneggiato/incompatibile"),
       "Password non valida oppure archivio cifrato danneggiato/incompatibile"},
      {Error::message("Asset iniziale inatteso"), "Asset iniziale inatteso"},
      {Error::message("Asset iniziale inatteso!"), coded(Code::kStorageUnknown)},
      {Error::message("L’archivio è già aperto in un’altra istanza. Chiudilo lì e riprova."), coded(Code::kDbBusy)},
      {Error::message("Sessione non valida"), coded(Code::kSaveGeneration)},
      {Error::message("La revisione salvata non corrisponde alla chiusura"), coded(Code::kSaveGeneration)},
      {Error::message("Il file archivio è stato sostituito"), coded(Code::kSaveGeneration)},
      {Error::message("Caricamento lezione obsoleto"), coded(Code::kSaveGeneration)},
      {Error::message("Integrità fallita"), coded(Code::kIntegrity)},
      {Error::message("Ancoraggi non coerenti nella lezione"), coded(Code::kIntegrity)},
      {Error::message("Proiezione diversa"), coded(Code::kIntegrity)},
      {Error::message("qualcosa d'altro"), coded(Code::kStorageUnknown)},
      // A database error without a result code (no row) is judged by its text.
      {Error::sqlite(0, "Sessione scaduta"), coded(Code::kSaveGeneration)},
  };
  for (const auto& c : cases) EXPECT_EQ(archive(c.error), c.expected) << c.error.text();
}

// Every message the archive, incremental and store code returns, grouped by what the editor
// receives for it.
TEST(DiagnosticsArchive, EveryStoreMessageGetsItsClass) {
  struct Group {
    std::string expected;  // empty: the text itself
    std::vector<std::string> texts;
  };
  // Prefixes are case-sensitive and anchored at the start: "Identità archivio assente" is
  // INTEGRITY, but "Registro identità non coerente con entità archivio" has the word in the middle
  // and stays STORAGE_UNKNOWN. Coding also drops detail, such as the row number after "Integrità
  // SQLite:", whereas explained texts keep theirs, as in "Immagine non valida: IHDR: CRC error". A
  // new or reworded message belongs in the group whose output it should get.
  const Group groups[] = {
      {coded(Code::kArchiveLinks),
       {"L’archivio ha più collegamenti fisici (hard link). Crea una copia indipendente prima di aprirlo o "
        "ripristinarlo; nessun dato modificato."}},
      {coded(Code::kDbBusy), {"L’archivio è già aperto in un’altra istanza. Chiudilo lì e riprova."}},
      {coded(Code::kSaveGeneration),
       {"Sessione o revisione obsoleta", "Sessione o revisione obsoleta: scrittura rifiutata", "Sessione obsoleta",
        "Sessione ricerca obsoleta; riprova.", "La revisione salvata non corrisponde alla chiusura",
        "Archivio cambiato durante il salvataggio",
        "Archivio cambiato durante il salvataggio; snapshot in memoria conservato",
        "Archivio cambiato durante la scrittura; temporaneo conservato",
        "Archivio modificato esternamente; operazione bloccata",
        "Archivio modificato esternamente: operazione bloccata; modifiche in memoria conservate",
        "Archivio modificato esternamente; ricerca bloccata.",
        "Il file archivio è stato sostituito esternamente. Operazione bloccata; dati in memoria conservati",
        "Caricamento lezione obsoleto"}},
      {coded(Code::kIntegrity),
       {"Integrità SQLite: row 3 missing from index", "Integrità cifrata del backup non valida",
        "Checksum documento lezione non valido; fonte conservata", "Vincoli dei collegamenti non validi",
        "Identità nodo o data creazione modificata", "Identità archivio modificata", "Identità archivio assente",
        "Identità archivio non coerente", "Identità/metadati nodo non validi", "Identità sorgente mancante.",
        "Identità oggetto mancante", "Identità del backup diversa dall’archivio di origine",
        "Proiezione blocco non coerente", "Proiezione bollicina non coerente", "Ancoraggi non coerenti con fonte"}},
      {"",
       {"Password non valida oppure archivio cifrato danneggiato/incompatibile", "Asset iniziale inatteso",
        "ARCHIVE_LOCKED", coded(Code::kDiskFull), coded(Code::kStorageUnknown),
        // The editor's own input, explained.
        "Archivio non valido: blocco", "Archivio non valido: Contenuto lezione mancante", "JSON non valido: riga 1",
        "Nodo rich text non supportato: video", "Patch non valida: oggetto atteso",
        "Patch non valida: campo documents assente o non array", "Bollicine mancanti", "Blocchi non validi",
        "Lezione senza voce", "Operazione incrementale non valida o oltre 32 MB", "Batch massimo 4 lezioni",
        "Modifica metadati asset esistente non consentita", "Rimozione permanente vietata: usa cestino",
        "ID lezione assente", "Destinazione lezione assente", "Documenti lezione mancanti",
        "Cambio tipo non consentito", "UUID cartella condiviso con contenuto",
        "Rimozione permanente o cambio tipo non consentiti", "Asset referenziato assente dal catalogo",
        "UUID duplicato nella lezione", "UUID contenuto coincide con cartella", "UUID condiviso tra lezioni",
        "Blocco appartenente ad altra lezione", "Bollicina appartenente ad altra lezione", "Documento non valido",
        "Limite singola lezione 10 MB", "Metadati archivio non validi o oltre 8 MB", "Metadati canonici non validi",
        "Albero assente", "Limite 25000 voci gerarchiche", "Metadati gerarchia non validi", "Gerarchia ciclica",
        "Genitore assente", "Genitore non valido", "Selezione assente", "Selezione non valida",
        "Selezione cestinata/non lezione", "Catalogo BLOB incoerente", "Usa al massimo 12 parole di 64 caratteri.",
        "Usa al massimo 256 caratteri per la ricerca.", "Pagina di ricerca non valida.",
        "Indice non valido: ricostruisci indice",
        "Indice ricerca non disponibile. Ricostruisci l’indice dalla barra di ricerca.",
        // An image the editor sent, refused by the image check.
        "Immagine troppo grande o vuota: massimo 12 MiB", "Immagine corrotta o formato non supportato: usa PNG o JPEG",
        "Formato non supportato: usa PNG o JPEG", "PNG incompleto", "PNG animati non supportati",
        "PNG incompleto o dati extra non supportati",
        "Risoluzione eccessiva: massimo 16 megapixel, lato massimo 8192 px",
        "Immagine non valida: IHDR: CRC error", "Immagine corrotta: Premature end of JPEG file"}},
      {coded(Code::kStorageUnknown),
       {"Formato/schema non supportato", "Registro identità non coerente con entità archivio",
        "Documenti lezioni mancanti", "Titolo lezione non coerente", "Metadati gerarchia incoerenti",
        "Associazione UUID/lezione non coerente con fonte", "Numero entità lezione incoerente",
        "Riferimenti asset non coerenti con fonte", "Numero risultati FTS non coerente",
        "Manifest backup incrementale non coerente", "Metadati backup non coerenti",
        "Riapertura backup incrementale non coerente", "Documento assegnato alla lezione errata",
        "Catalogo asset assente", "Catalogo assente", "Timeout copia SQLite; temporaneo conservato",
        "Riapertura copia non coerente", "Snapshot globale non consentito sullo schema5: usa patch incrementale",
        "Destinazione esistente: scegli un nuovo nome; nessun file sovrascritto", "Verifica copia pubblicata fallita",
        "La conversione richiede lo schema5 verificato", "Scegli una destinazione nuova; originale conservato",
        "Verifica conversione fallita", "Contenuto conversione diverso dalla sorgente",
        "Record conversione mancanti", "Riapertura conversione fallita",
        "Il backup appartiene a un altro archivio: ripristino rifiutato, file conservati",
        "Il file esiste già: aprilo oppure scegli un nuovo nome; non viene sovrascritto",
        "Schema 5 non supportato dal repository snapshot; usa il repository incrementale",
        "File non Velmora Notes o schema 9 non supportato", "Metadati immagine non corrispondenti ai byte",
        "BLOB 00 mancante o corrotto; riferimento conservato. Nessuna copia BLOB valida nel backup; riferimento "
        "conservato",
        "Un nuovo archivio deve essere privo di immagini esterne", "Percorso archivio assoluto richiesto",
        "Collegamento simbolico non consentito", "Dati archivio inattesi: type_error",
        "Errore interno del salvataggio: out_of_range",
        // Near misses of the texts above stay unknown.
        "Batch massimo 4 lezioni!", "Indice non valido", "[VL_DISK_FULL]", "PNG incompleto!", "Immagine corrotta"}},
  };
  for (const Group& group : groups) {
    for (const std::string& text : group.texts) {
      // Wrapping the text with `Error::message` sends it down the wording path, past the SQLite
      // and errno branches. In the pass-through group the input doubles as the expectation, so any
      // change to the text fails the check.
      EXPECT_EQ(archive(Error::message(text)), group.expected.empty() ? text : group.expected) << text;
    }
  }
}

TEST(DiagnosticsUi, ConvertsErrorsAndKeepsValues) {
  // Success must come through with its value intact; `archive` is not called on this path.
  EXPECT_EQ(*ui(Result<int>(7)), 7);
  const auto failed = ui(Result<int>(Error::sqlite(SQLITE_BUSY, "database is locked")));
  // An ASSERT stops the test here if the result is unexpectedly a success, so the error below is
  // read only when there is one.
  ASSERT_FALSE(failed.ok());
  // The SQLite wording "database is locked" is gone: the new error holds just the coded text.
  // Passing it through `archive` again would leave it unchanged, because whole coded texts are
  // recognised.
  EXPECT_EQ(failed.error().text(), coded(Code::kDbBusy));
  // A busy database and a lock held elsewhere read the same to the user.
  EXPECT_EQ(archive(Error::io(EWOULDBLOCK, "flock")), failed.error().text());
}

}  // namespace
}  // namespace velmora::diagnostics
