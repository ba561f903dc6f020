// Applying the editor's patches to an incremental archive, and the session state they guard.
//
// A patch is {"metadata": canonical metadata or null, "documents": [at most 4 lesson documents]}.
// save_patch checks it against the session, the stored metadata and the document rules, and
// applies it in one "BEGIN IMMEDIATE" transaction together with the search index. Invariants:
//   1. A patch commits completely or leaves the archive file as it was; the state's revision,
//      generation and document change only after a commit (or a recognised replay).
//   2. The revision only grows; the generation grows by exactly one per commit and is compared
//      with the database inside the write transaction, together with "PRAGMA data_version", so
//      a write by any other process blocks further saving.
//   3. The digest of the last committed patch text ("last_patch") makes a re-sent patch
//      idempotent: it is accepted without a second commit.
//   4. Nodes leave the tree only through the trash; catalog entries are never changed.
//
// The `Archive` object of the archive store owns the connection, lock and file identity; it
// keeps an IncrementalState and passes the hooks below, which stand for its own operations.
// Thread rules: everything runs under the backend lock, one call at a time per archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::incremental {

inline constexpr std::size_t kMaxPatchBytes = 32'000'000;
inline constexpr std::size_t kMaxPatchDocuments = 4;

// What an open incremental archive object remembers between calls.
struct IncrementalState {
  std::string session;         // token handed to the editor at open; every call must present it
  std::uint64_t revision = 0;  // last revision accepted from the editor
  std::int64_t generation = 0; // `archive_meta.generation` as last read or written here
  std::int64_t data_version = 0;  // "PRAGMA data_version" as last seen on this connection
  std::string document;        // canonical metadata text last committed
  bool incremental = true;
  bool search_available = false;
  bool verified = false;       // the full verification passed in this session
  // The parsed, validated form of `document` when known; a cache, never a source of truth.
  std::shared_ptr<const Json> metadata;
};

// What a commit wrote, as told to ArchiveHooks::committed right after it.
struct CommittedPatch {
  std::string_view text;               // the patch as the editor sent it
  std::int64_t generation = 0;         // the archive's generation after the commit
  const std::set<std::string>* lessons = nullptr;  // lessons whose rows or search entries were rewritten
  bool metadata_changed = false;       // tree or catalog rewritten (folder search entries too)
};

// The archive object's own operations that a save needs.
struct ArchiveHooks {
  // Success unless the file at the archive's path is no longer the file that was opened.
  std::function<Status()> check_identity;
  // Replaces the ".bak" checkpoint beside the archive with a verified copy of it as it stands.
  std::function<Status()> checkpoint;
  // Flushes the archive file to stable storage.
  std::function<Status()> sync_file;
  // The session's full verification (deep, with search), when the archive object runs it apart
  // from the save: waits for what is left of it and returns its result. Absent, the save runs it.
  std::function<Status()> full_verification;
  // Called with the write transaction complete and not yet committed; an error rolls it back.
  std::function<Status()> before_commit;
  // Told of every commit after it; the patch is committed whatever happens here.
  std::function<void(const CommittedPatch&)> committed;
};

// check_current of an incremental archive: identity, then generation and data version against
// the state. Error: "Archivio modificato esternamente; operazione bloccata".
Status check_current(const archive::Connection& db, const IncrementalState& state, const ArchiveHooks& hooks);

// Applies `patch` (the text as the editor sent it) under `session` with the new `revision`.
// On success the state's revision, generation and document are updated.
Status save_patch(const archive::Connection& db, IncrementalState& state, const ArchiveHooks& hooks,
                  std::string_view patch, std::string_view session, std::uint64_t revision);

}  // namespace velmora::incremental
