#include "main/diagnostics.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

namespace velmora::diagnostics {
namespace {

TEST(DiagnosticsCoded, TextIsCodeInBracketsThenMessage) {
  EXPECT_EQ(coded(Code::kStorageUnknown),
            "[VL_STORAGE_UNKNOWN] Operazione archivio non completata. Conserva le modifiche in memoria e riprova.");
  EXPECT_EQ(coded(Code::kDbBusy), "[VL_DB_BUSY] Archivio occupato o aperto in un’altra istanza. Attendi e riprova.");
  EXPECT_EQ(coded(Code::kArchiveLinks),
            "[VL_ARCHIVE_LINKS] L’archivio ha più collegamenti fisici. Crea una copia indipendente prima di aprirlo o "
            "ripristinarlo; nessun dato modificato.");
}

TEST(DiagnosticsIpc, PassesListedTextsAndHidesOthersWhenSensitive) {
  const std::string unknown = coded(Code::kStorageUnknown);
  struct Case {
    std::string text;
    bool sensitive;
    std::string expected;
  };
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
      // A coded prefix alone is not a coded text: the message could carry anything after it.
      {"[VL_DB_BUSY] /home/user/secret.velmoranotes", true, unknown},
      {"[VL_DB_BUSY] /home/user/secret.velmoranotes", false, "[VL_DB_BUSY] /home/user/secret.velmoranotes"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc(c.text, c.sensitive), c.expected) << c.text;
}

TEST(DiagnosticsArchive, SqliteCodesMapToTheirClass) {
  struct Case {
    int code;
    Code expected;
  };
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
  for (const auto& c : cases) EXPECT_EQ(archive(Error::sqlite(c.code, "x")), coded(c.expected)) << c.code;
}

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

TEST(DiagnosticsArchive, OtherErrorsByText) {
  struct Case {
    Error error;
    std::string expected;
  };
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

TEST(DiagnosticsUi, ConvertsErrorsAndKeepsValues) {
  EXPECT_EQ(*ui(Result<int>(7)), 7);
  const auto failed = ui(Result<int>(Error::sqlite(SQLITE_BUSY, "database is locked")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), coded(Code::kDbBusy));
  // A busy database and a lock held elsewhere read the same to the user.
  EXPECT_EQ(archive(Error::io(EWOULDBLOCK, "flock")), failed.error().text());
}

}  // namespace
}  // namespace velmora::diagnostics
