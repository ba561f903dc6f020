// The life of an incremental archive around its patches: opening it (upgrading an older archive
// to version 5 behind a kept safety copy), the lazy workspace handed to the editor, lessons
// loaded on demand, and the comparison with the plain workspace file it came from.
//
// Lazy workspace: the selected lesson made standalone, whose `navigation` is the stored tree with
// `documents` empty and `lazy` true; every other lesson is fetched with load_lesson.
//
// Errors are Error::message with the user-facing Italian text; file and database failures keep
// their kind. Thread rules: one call at a time per archive, under the backend lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "archive/files.h"
#include "archive/password.h"
#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/result.h"
#include "incremental/save_patch.h"

namespace velmora::incremental {

// The pieces of an open archive, as the archive object keeps them.
struct OpenedArchive {
  std::string path;  // canonical, links resolved
  archive::ArchiveLock lock;
  archive::FileIdentity identity;
  archive::Connection db;  // writable
  IncrementalState state;
};

// Opens a snapshot archive (version 4 or less) the way the archive store does: lock, identity,
// a writable connection at version 4, and the stored workspace document text in
// `state.document`. The archive object's own opening is wired in here.
using SnapshotOpener = std::function<Result<OpenedArchive>(const std::string& path, const archive::Password*)>;

// Writes a verified copy of the open archive to `destination` (a new file).
using SafetyCopier = std::function<Status(const archive::Connection& db, const std::string& destination)>;

// When the search index is checked: while opening, or later by the caller (the check reads the
// whole index, so a session checks it in the background; `state.search_available` then stays
// false until the caller sets it).
enum class SearchCheck { kAtOpen, kDeferred };

// Opens the archive at `path` as an incremental archive. Version 5 is opened directly; an older
// one is opened through `open_snapshot` and upgraded with backup_schema5 (its safety copy is
// written by `copy`). The open verification runs without options and without the page-level
// integrity pass (the session's full verification runs it before the first patch); an index that
// does not verify leaves `state.search_available` false without failing the open.
Result<OpenedArchive> open_incremental_key(const std::string& path, const archive::Password* password,
                                           const SnapshotOpener& open_snapshot, const SafetyCopier& copy,
                                           SearchCheck search_check = SearchCheck::kAtOpen);

// Upgrades an open snapshot archive (version 4; `archive.state.document` holds its workspace
// document) to version 5 in one transaction, after a verified copy was kept as
// path + ".migration-v4." + unique() + ".velmoranotes". Nothing to do at version 5. On success the
// state's document is the canonical metadata text and the state is marked incremental.
Status backup_schema5(OpenedArchive& archive, const SafetyCopier& copy);

// The session token and the lazy workspace text for the editor.
struct SessionLoad {
  std::string session;
  std::string workspace;
};
Result<SessionLoad> session_load(const archive::Connection& db, const IncrementalState& state);

// The stored lesson `lesson_id`, standalone and validated, for the current session at its saved
// revision; else "Caricamento lezione obsoleto".
Result<Json> load_lesson(const archive::Connection& db, const IncrementalState& state, const ArchiveHooks& hooks,
                         std::string_view lesson_id, std::string_view session, std::uint64_t revision);

// Whether the archive holds exactly the notebook of the workspace document `text`: the same
// metadata, and every lesson equal once made standalone. Error: "Identità sorgente mancante."
// for a source lesson without a string id.
Result<bool> matches_legacy_source(const archive::Connection& db, std::string_view text);

}  // namespace velmora::incremental
