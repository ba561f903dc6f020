// Checkpoint copies of an incremental archive: the verified whole-database copy written beside
// the archive (as ".bak") before every patch, and the stamp that recognises a copy this process
// wrote itself.
//
// The copy is page-level (the database's online copy, 256 pages per step with a 1 ms pause), so
// its cost is the file's size and never a pass over documents. It is proven against the source
// before it is published: the same lesson and search manifests, the same metadata, and the same
// verification after closing and reopening it.
//
// Errors are Error::message with the user-facing Italian text; file and database failures keep
// their kind. Thread rules: runs under the backend lock, which keeps patches away from the source
// while it is copied.
#pragma once

#include <optional>
#include <string>

#include "archive/password.h"
#include "archive/sqlite.h"
#include "core/result.h"
#include "incremental/verify.h"

namespace velmora::incremental {

// Copies the whole source into `destination` (which must not exist), verifies the copy and
// returns its Verification. Errors: "Manifest backup incrementale non coerente", "Metadati backup
// non coerenti", "Riapertura backup incrementale non coerente", and the verification's messages.
// On failure the destination file, a partial copy of a source that is still intact, is removed.
Result<Verification> checkpoint_snapshot(const archive::Connection& source, const std::string& destination,
                                         const archive::Password* password);

// "device:inode:size:mtime_s:mtime_ns:ctime_s:ctime_ns" of `path` (links followed); a missing
// file is an error. Two stamps are equal only when the file was not replaced or touched between.
Result<std::string> backup_stamp(const std::string& path);

// Replaces path + ".bak" with a verified checkpoint of the archive. A ".bak" that this process
// wrote last (its stamp equals `*stamp`) is replaced directly; any other one is kept as a
// ".preserved" copy unless it verifies as a copy of the archive `archive_id`. On success `*stamp`
// holds the stamp of the new ".bak"; on failure no staging file is left behind.
Status write_checkpoint(const archive::Connection& source, const std::string& archive_path,
                        const archive::Password* password, const std::string& archive_id,
                        std::optional<std::string>* stamp);

}  // namespace velmora::incremental
