// The open archive of a snapshot notebook (schema versions 1 to 4) and the verification every
// write, copy and backup relies on.
//
// An Archive exists from a successful create, create_key or open_key until its owner drops it.
// While it exists it holds the inter-process archive lock and one writable connection. The
// document and generation change only through the object's own saves; any outside change (a
// replaced file, another writer) is caught by check_identity / check_current before the next
// write, and the edits stay with the caller.
//
// Errors: the messages named below are Error::message with exactly that text; database and
// file failures keep their kind (Error::sqlite, Error::io).
// Thread rules: an Archive is used by one thread at a time (the backend lock serialises users).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/files.h"
#include "archive/password.h"
#include "archive/sqlite.h"
#include "assets/assets.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::archive {

// What a verification saw. Two checks of the same data give equal values; the copy procedures
// compare them whole.
struct Verification {
  std::uint64_t blocks = 0;
  std::uint64_t bubbles = 0;
  std::uint64_t anchors = 0;
  std::uint64_t asset_refs = 0;
  std::uint64_t assets = 0;
  std::uint64_t byte_length = 0;  // sum of the assets' byte_length

  friend bool operator==(const Verification&, const Verification&) = default;
};

// {"blocks":…,"bubbles":…,"anchors":…,"assetRefs":…,"assets":…,"byteLength":…}
Json to_json(const Verification& verification);

// --- Verification of a connection --------------------------------------------------------------

// The full check: verify_source, plus the search index at version 4.
Result<Verification> verify(const Connection& db);
// Everything but the search index: application id and version, SQLite integrity, foreign keys,
// the document against its projection and identity, the asset catalog and every asset row.
// Errors: "File non Velmora Notes o schema {} non supportato", "Integrità SQLite: {}",
// "Vincoli dei collegamenti non validi", "Numero entità {} non coerente con il documento",
// "Documento e indice di oggetti/ancoraggi non coerenti", "Identità archivio non coerente",
// "Metadati immagine non corrispondenti ai byte", and the messages of the steps it runs.
Result<Verification> verify_source(const Connection& db);
// A copy on disk, opened read-only: verify, the stored identity must be `expected_id` ("Identità
// del backup diversa dall’archivio di origine") and, when keyed, the cipher integrity check must
// be clean ("Integrità cifrata del backup non valida").
Result<Verification> verify_history(const std::string& path, const Password* password, const std::string& expected_id);

// Reads the document text with the 10,000,000-byte cap; an oversized or missing document fails.
Result<std::string> read_document(const Connection& db);

// Bytes of an image named by its hash, for building a new archive from a notebook.
using AssetReader = std::function<Result<std::string>(const std::string& hash)>;

class Archive {
 public:
  // A new archive at `path` (which must not exist) holding `document`, whose listed images are
  // read through `read_asset`; built in a staging file, verified, reopened, verified again and
  // published without overwriting. Errors: the path checks (an existing target or side file is
  // refused there first), "Il file esiste già: aprilo oppure scegli un nuovo nome; non viene
  // sovrascritto", "Asset sorgente {} non coerente", "Numero BLOB migrati non
  // coerente", "Verifica riapertura migrazione fallita", "Contenuto riaperto differente dalla
  // sorgente". On failure nothing exists under `path`, and the staging file is removed.
  static Result<Archive> create(const std::string& path, std::string_view document, const AssetReader& read_asset,
                                SharedPassword password);
  // A new encrypted archive whose document lists no images ("Un nuovo archivio deve essere privo
  // di immagini esterne").
  static Result<Archive> create_key(const std::string& path, std::string_view document, SharedPassword password);
  // Opens a snapshot archive, keeping a verified copy and migrating it to version 4 when older.
  // Version 5 or later: "Schema {} non supportato dal repository snapshot; usa il repository
  // incrementale".
  static Result<Archive> open_key(const std::string& path, SharedPassword password);

  // The archive_id stored in a plain archive, read without a key.
  static Result<std::string> read_id(const std::string& path);
  // Verification of the ".bak" copy beside `path`.
  static Result<Verification> verified_backup_key(const std::string& path, const std::optional<std::string>& expected_id,
                                                  const Password* password);
  // Replaces the archive at `path` by its verified ".bak" copy, holding the archive lock
  // throughout. The expected identity is `expected_id`, else the id read from the (plain) archive
  // itself; without either the identity comparison is skipped. The current file is kept as a
  // ".preserved" copy and leftover journal files under ".preserved" names before the rename.
  static Status restore_backup_key(const std::string& path, const std::optional<std::string>& expected_id,
                                   const Password* password);
  // What a restore keeps before it replaces the archive at `path` (the caller holds the lock): a
  // journal that a writer left hot is first rolled back into the file, after a byte copy of it
  // was kept, so the kept copy of the archive holds its last committed state; then the archive
  // is kept with preserve() and any side file still there is renamed to its own name + "." +
  // unique() + ".preserved". A journal that cannot be rolled back stops the restore with the
  // database's error and stays beside the archive.
  static Status keep_replaced(const std::string& path, const Password* password);
  // verify, and when `expected_id` is given the stored identity must equal it ("Il backup
  // appartiene a un altro archivio: ripristino rifiutato, file conservati").
  static Result<Verification> verify_backup_connection(const Connection& db,
                                                       const std::optional<std::string>& expected_id);

  Archive(Archive&&) noexcept = default;
  Archive& operator=(Archive&&) noexcept = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() = default;

  // The document's "archiveId" ("Identità archivio assente" when it has none).
  Result<std::string> archive_id() const;
  // The file at the path is still the file that was opened, else "Il file archivio è stato
  // sostituito esternamente. Operazione bloccata; dati in memoria conservati".
  Status check_identity() const;
  // check_identity, then the stored document and generation are still the ones this object last
  // read or wrote, else "Archivio modificato esternamente: operazione bloccata; modifiche in
  // memoria conservate".
  Status check_current() const;
  // Whether `other` names this archive's file (device and inode).
  Result<bool> is_same_file(const std::string& other) const;
  // check_identity, then verify.
  Result<Verification> report() const;
  // Success when `password` (present exactly when the archive has one: else "Password corrente
  // richiesta") opens this same file and a second connection verifies it as the object's own
  // connection does ("Verifica archivio corrente fallita").
  Status verify_password(const Password* password) const;
  // check_identity, then verify_source.
  Result<Verification> source_report() const;
  // Success only when `session` and `revision` are the last saved ones ("La revisione salvata non
  // corrisponde alla chiusura") and check_current and the source verification pass.
  Status confirm_exit(std::string_view session, std::uint64_t revision) const;
  // Image bytes: the proven row, or else the row of the ".bak" copy (then `from_backup` is set).
  // Neither: "{error}. Nessuna copia BLOB valida nel backup; riferimento conservato".
  struct StoredImage {
    std::string bytes;
    bool from_backup = false;
  };
  Result<StoredImage> read_asset(std::string_view hash) const;
  // Stores image bytes in their own transaction (an identical proven row is left alone, a damaged
  // one kept in `preserved_assets` and replaced). Changes neither document nor generation.
  Result<assets::AssetMeta> import_asset(std::string_view bytes);
  // Rewrites the row of `hash` from whichever copy is readable.
  Status restore_asset(std::string_view hash);

  // Closes the database connection and drops the password; the lock stays with the object. A
  // failing close is returned as the error and keeps the password; the library then finishes the
  // close as soon as it can, and the object holds an in-memory stand-in either way.
  Status close_connection();

  const std::string& path() const { return path_; }
  const Connection& connection() const { return db_; }
  const std::string& document() const { return document_; }
  const std::string& session() const { return session_; }
  std::uint64_t revision() const { return revision_; }
  std::int64_t generation() const { return generation_; }
  const FileIdentity& identity() const { return identity_; }
  const SharedPassword& password() const { return password_; }
  bool encrypted() const { return password_ != nullptr; }
  bool incremental() const { return incremental_; }
  bool search_available() const { return search_available_; }

 private:
  Archive(std::string path, Connection db, ArchiveLock lock, FileIdentity identity, SharedPassword password)
      : path_(std::move(path)), db_(std::move(db)), lock_(std::move(lock)), identity_(identity),
        password_(std::move(password)) {}

  std::string path_;  // canonical, links resolved at open
  Connection db_;     // writable; an in-memory stand-in after close_connection
  ArchiveLock lock_;  // held for the object's life
  FileIdentity identity_;
  SharedPassword password_;
  std::string document_;  // the workspace text last read or written
  std::string session_;   // unique() at open; every save presents it
  std::uint64_t revision_ = 0;
  std::int64_t generation_ = 0;
  std::int64_t data_version_ = 0;  // incremental archives
  bool incremental_ = false;
  bool search_available_ = false;
};

}  // namespace velmora::archive
