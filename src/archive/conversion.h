// Whole-file copies of an archive and the operations built on them: the verified copy itself
// (`snapshot_mode`), the ".bak" safety copy of a snapshot archive, the export of a copy, copies
// and restores of backup files, the conversion into a new file with another password or none,
// and the list of unprotected copies.
//
// Every copy is made the same careful way: the database library's online copy into a new file,
// verified, closed, flushed, reopened and verified again, and only then given its final name by
// a publication that never replaces an existing name. A failed copy removes the file it made (a
// partial or unproven copy of a source that is still intact), except after the copy's timeout,
// whose message says the temporary file is kept. The source is never changed, also not by a
// conversion: adding, changing or removing a password always produces a new file.
//
// Errors: the messages named below are Error::message with exactly that text; database and file
// failures keep their kind. Thread rules: runs under the backend lock; `history_snapshot` opens
// its own read-only connection and may run beside a session that keeps saving, because the online
// copy starts over by itself when the source is written meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/password.h"
#include "archive/sqlite.h"
#include "core/result.h"

namespace velmora::archive {

// Copies the source's main database into `destination` (a new file, created exclusively and
// keyed with `password`, so the copy has the source's encryption) and proves it: `verify` when
// `full`, else `verify_source` (which leaves out the search index), once open and once reopened
// read-only. Errors: "Timeout copia SQLite; temporaneo conservato" (the source stayed busy for 15
// seconds), "Riapertura copia non coerente", "Directory assente", the verification's messages.
Result<Verification> snapshot_mode(const Connection& source, const std::string& destination, bool full,
                                   const Password* password);

// Makes archive_path + ".bak" a verified copy of a snapshot archive. An existing ".bak" that does
// not verify as a copy of archive `archive_id` is first kept as a ".preserved" file.
Status write_backup(const Connection& source, const std::string& archive_path, const Password* password,
                    const std::string& archive_id);

// The write of a whole-document save of a snapshot archive, after the caller's session, change
// and verification checks: a verified ".bak" of the archive as it stands, then one write
// transaction that finds the stored document and generation still equal to `stored_document` and
// `stored_generation` (else "Archivio cambiato durante il salvataggio; snapshot in memoria
// conservato"), writes `document` (write_document) and raises the generation by one. Returns the
// new generation; on failure the archive is unchanged.
Result<std::int64_t> write_snapshot(const Connection& db, const std::string& archive_path, const Password* password,
                                    const std::string& archive_id, std::string_view stored_document,
                                    std::int64_t stored_generation, std::string_view document);

// The export of an open archive after its identity check: the source verifies, a verified copy
// is published at `destination`, and the published file verifies the same. Errors: the path
// checks, "Destinazione esistente: scegli un nuovo nome; nessun file sovrascritto" (the name or
// one of its side files exists), "Verifica copia pubblicata fallita".
Result<Verification> export_copy(const Connection& source, const std::string& destination, const Password* password);

// A copy of the archive file `source` (opened read-only here) at `destination`, proven as a
// backup of archive `expected_id`. A version-5 copy is proven once (one integrity pass, the
// source's digests, every image, the identity, the light verification again after reopening);
// an older one is verified twice and then with verify_history. Errors: "Verifica del backup
// riaperto non coerente", "Identità del backup diversa dall’archivio di origine", "Integrità
// SQLite: {}", and the verifications' messages.
Result<Verification> history_snapshot(const std::string& source, const std::string& destination,
                                      const Password* password, const std::string& expected_id);

// Restores the backup file `backup` into the new file `destination`. Errors: the path checks,
// "Destinazione o suoi dati recuperabili già presenti: …", "Ripristino non coerente con il
// backup", and the verifications' messages.
Result<Verification> restore_history(const std::string& backup, const std::string& destination,
                                     const Password* password, const std::string& expected_id);

// Writes a version-5 archive into the new file `destination` keyed with `new_password` (a plain
// file when null) and publishes it once it verifies as `source_check` (the source's own full
// verification) and holds the source's documents, images and kept images value for value.
// Errors: "Scegli una destinazione nuova; originale conservato", "Percorso non valido",
// "Verifica conversione fallita", "Contenuto conversione diverso dalla sorgente", "Record
// conversione mancanti", "Riapertura conversione fallita", and, when the staging file of a failed
// conversion cannot be removed, "Conversione fallita: rimuovere il temporaneo segnalato nella
// directory destinazione".
Status convert_copy(const Connection& source, const Verification& source_check, const std::string& destination,
                    const Password* new_password);

// The files whose content is not password-protected: the archive itself when it has no password.
std::vector<std::string> plaintext_copies(const std::string& archive_path, bool encrypted);

// Whether archive_path + ".plaintext-cleanup.json", left by an earlier version, exists.
bool legacy_cleanup_detected(const std::string& archive_path);

// archive_path + ".search-rebuild." + unique() + ".velmoranotes": the copy kept before a rebuild.
std::string search_rebuild_path(const std::string& archive_path);

// Rebuilds the search index of a snapshot archive, after the caller checked session, revision and
// that the file is still its own: the source verifies without the index, a verified copy is kept
// at search_rebuild_path (and left there), then in one write transaction the index is rebuilt
// from the stored document and the whole archive verified before the commit. A failed rebuild
// rolls back, leaving the previous index and the copy. Returns the path of the kept copy.
Result<std::string> rebuild_snapshot_search(const Connection& db, const std::string& archive_path,
                                            const Password* password);

}  // namespace velmora::archive
