#include "incremental/session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/schema.h"
#include "core/unique.h"
#include "fs/env.h"
#include "incremental/json_util.h"
#include "incremental/lesson_store.h"
#include "incremental/lesson_sync.h"
#include "incremental/metadata.h"
#include "incremental/verify.h"
#include "search/search_index.h"
#include "validation/validation.h"

namespace velmora::incremental {
namespace {

Result<std::string> canonical_path(const std::string& path) { return fs::env().canonical(path); }

Result<std::int64_t> read_int(const archive::Connection& db, std::string_view sql) {
  VL_ASSIGN_OR_RETURN(const auto value, archive::query_int(db, sql));
  if (!value) return no_row_error();
  return *value;
}

// Every lesson of a workspace document: the document itself, then each member of its
// `navigation.documents` in key order.
std::vector<const Json*> lessons_of(const Json& workspace) {
  std::vector<const Json*> lessons{&workspace};
  const auto navigation = workspace.find("navigation");
  if (navigation != workspace.end() && navigation->is_object()) {
    const auto documents = navigation->find("documents");
    if (documents != navigation->end() && documents->is_object()) {
      for (const auto& [key, lesson] : documents->items()) lessons.push_back(&lesson);
    }
  }
  return lessons;
}

Result<OpenedArchive> open_version5(const std::string& path, const archive::Password* password) {
  VL_RETURN_IF_ERROR(archive::validate_path(path));
  VL_RETURN_IF_ERROR(archive::regular(path));
  VL_ASSIGN_OR_RETURN(archive::ArchiveLock lock, archive::ArchiveLock::acquire(path));
  VL_ASSIGN_OR_RETURN(const archive::FileIdentity identity, archive::identity(path));
  VL_ASSIGN_OR_RETURN(archive::Connection db, archive::connect_key(path, false, password));
  VL_RETURN_IF_ERROR(archive::writable(db));
  VL_ASSIGN_OR_RETURN(const Json meta, read_metadata(db));
  VL_ASSIGN_OR_RETURN(const auto generation, read_int(db, "SELECT generation FROM archive_meta"));
  IncrementalState state;
  state.session = unique();
  state.generation = generation;
  // The text as stored: it was written in canonical form by the upgrade or the last patch.
  VL_ASSIGN_OR_RETURN(const auto raw, archive::query_text(db, "SELECT raw FROM workspace WHERE id=1"));
  state.document = raw.value_or(canonical_json(meta));
  return OpenedArchive{path, std::move(lock), identity, std::move(db), std::move(state)};
}

// The stored metadata, reusing the state's parsed copy when the stored text is the one the state
// knows (the text is still read, so a change by anyone else is seen).
Result<std::shared_ptr<const Json>> current_metadata(const archive::Connection& db, const IncrementalState& state) {
  VL_ASSIGN_OR_RETURN(const std::string text, read_metadata_text(db));
  if (state.metadata && text == state.document) return state.metadata;
  VL_ASSIGN_OR_RETURN(Json meta, parse_json(text));
  return std::make_shared<const Json>(std::move(meta));
}

}  // namespace

Status backup_schema5(OpenedArchive& opened, const SafetyCopier& copy) {
  return guarded([&]() -> Status {
    const archive::Connection& db = opened.db;
    // 1. Already there.
    VL_ASSIGN_OR_RETURN(const auto version, schema_version(db));
    if (version == 5) {
      opened.state.incremental = true;
      return {};
    }
    // 2. A verified copy of the version-4 file is kept beside it.
    VL_RETURN_IF_ERROR(copy(db, opened.path + ".migration-v4." + unique() + ".velmoranotes"));
    // 3. The metadata of the notebook.
    VL_ASSIGN_OR_RETURN(const Json workspace, parse_json(opened.state.document));
    const Json meta = normalize_metadata(workspace);
    VL_RETURN_IF_ERROR(validate_meta(meta));
    const std::string meta_text = canonical_json(meta);
    // 4. One transaction for the whole upgrade: a failure leaves the version-4 file as it was.
    VL_ASSIGN_OR_RETURN(archive::Transaction transaction, archive::Transaction::begin(db, true));
    VL_RETURN_IF_ERROR(db.exec(std::string(archive::kVersion5Batch)));
    // 5. Every lesson gets its stored document and identities; its rows are re-synchronised.
    for (const Json* lesson : lessons_of(workspace)) {
      VL_RETURN_IF_ERROR(sync_lesson(db, as_workspace(*lesson, meta)));
    }
    // 6. The existing index entries keep their rowids.
    {
      VL_ASSIGN_OR_RETURN(const search::IndexRows rows, search::read(db));
      VL_ASSIGN_OR_RETURN(archive::Statement insert,
                          archive::Statement::prepare(db, "INSERT INTO search_checks VALUES(?1,?2,?3,?4,?5)"));
      for (const auto& [key, row] : rows) {
        VL_RETURN_IF_ERROR(insert.reset());
        VL_RETURN_IF_ERROR(insert.bind(1, key));
        VL_RETURN_IF_ERROR(insert.bind(2, search::entry_digest(row.entry)));
        VL_RETURN_IF_ERROR(row.entry.lesson_id ? insert.bind(3, *row.entry.lesson_id) : insert.bind_null(3));
        VL_RETURN_IF_ERROR(insert.bind(4, row.entry.kind));
        VL_RETURN_IF_ERROR(insert.bind(5, row.rowid));
        VL_RETURN_IF_ERROR(insert.run());
      }
    }
    // 7. The metadata replaces the whole document; the version moves to 5.
    {
      VL_ASSIGN_OR_RETURN(archive::Statement stmt,
                          archive::Statement::prepare(db, "UPDATE workspace SET raw=?1 WHERE raw!=?1"));
      VL_RETURN_IF_ERROR(stmt.bind(1, meta_text));
      VL_RETURN_IF_ERROR(stmt.run());
    }
    VL_RETURN_IF_ERROR(db.exec("INSERT INTO schema_migrations(version) VALUES(5);PRAGMA user_version=5;"));
    // 8. Proven whole before it commits.
    {
      auto checked = verify(db, VerifyOptions{.deep = true, .search = true});
      if (!checked.ok()) return std::move(checked).error();
    }
    VL_RETURN_IF_ERROR(transaction.commit());
    opened.state.document = meta_text;
    opened.state.metadata = std::make_shared<const Json>(meta);
    opened.state.incremental = true;
    return {};
  });
}

Result<OpenedArchive> open_incremental_key(const std::string& path, const archive::Password* password,
                                           const SnapshotOpener& open_snapshot, const SafetyCopier& copy,
                                           SearchCheck search_check) {
  return guarded([&]() -> Result<OpenedArchive> {
    // 1. Which family the file belongs to.
    VL_ASSIGN_OR_RETURN(const std::string resolved, canonical_path(path));
    std::int64_t version = 0;
    {
      VL_ASSIGN_OR_RETURN(archive::Connection probe, archive::connect_key(resolved, true, password));
      VL_ASSIGN_OR_RETURN(version, schema_version(probe));
    }
    // 2, 3. Open as it is, or upgrade it.
    auto opening = [&]() -> Result<OpenedArchive> {
      if (version >= 5) return open_version5(resolved, password);
      VL_ASSIGN_OR_RETURN(OpenedArchive snapshot, open_snapshot(resolved, password));
      VL_RETURN_IF_ERROR(backup_schema5(snapshot, copy));
      return snapshot;
    };
    VL_ASSIGN_OR_RETURN(OpenedArchive opened, opening());
    // 4. Cheap verification; the index decides only whether search and patches are available.
    // The page-level integrity pass and the foreign-key scan belong to the session's full
    // verification, which runs before the first patch writes.
    opened.state.incremental = true;
    VL_ASSIGN_OR_RETURN(opened.state.data_version, read_int(opened.db, "PRAGMA data_version"));
    {
      auto checked = verify(opened.db, VerifyOptions{.integrity = false, .foreign_keys = false});
      if (!checked.ok()) return std::move(checked).error();  // dropping `opened` releases the lock
    }
    if (search_check == SearchCheck::kAtOpen) {
      opened.state.search_available = search::check_available(opened.db).ok();
    }
    // The metadata passed validate_meta in the verification just run.
    if (!opened.state.metadata) {
      VL_ASSIGN_OR_RETURN(Json meta, parse_json(opened.state.document));
      opened.state.metadata = std::make_shared<const Json>(std::move(meta));
    }
    return opened;
  });
}

Result<SessionLoad> session_load(const archive::Connection& db, const IncrementalState& state) {
  return guarded([&]() -> Result<SessionLoad> {
    VL_ASSIGN_OR_RETURN(const auto meta_ptr, current_metadata(db, state));
    const Json& meta = *meta_ptr;
    const Json& selected = meta.at("id");
    if (!selected.is_string()) return Error::message("Selezione assente");
    VL_ASSIGN_OR_RETURN(const Json lesson, document(db, selected.get_ref<const std::string&>()));
    Json workspace = as_workspace(lesson, meta);
    Json navigation = meta.at("navigation");
    navigation["lazy"] = true;
    workspace["navigation"] = std::move(navigation);
    return SessionLoad{state.session, canonical_json(workspace)};
  });
}

Result<Json> load_lesson(const archive::Connection& db, const IncrementalState& state, const ArchiveHooks& hooks,
                         std::string_view lesson_id, std::string_view session, std::uint64_t revision) {
  return guarded([&]() -> Result<Json> {
    VL_RETURN_IF_ERROR(check_current(db, state, hooks));
    if (session != state.session || revision != state.revision) return Error::message("Caricamento lezione obsoleto");
    VL_ASSIGN_OR_RETURN(const auto meta_ptr, current_metadata(db, state));
    const Json& meta = *meta_ptr;
    VL_ASSIGN_OR_RETURN(const Json lesson, document(db, lesson_id));
    Json standalone = as_workspace(lesson, meta);
    VL_RETURN_IF_ERROR(validation::validate(standalone.dump()));
    return standalone;
  });
}

Result<bool> matches_legacy_source(const archive::Connection& db, std::string_view text) {
  return guarded([&]() -> Result<bool> {
    VL_ASSIGN_OR_RETURN(const Json source, parse_json(text));
    if (!source.is_object()) return false;
    VL_ASSIGN_OR_RETURN(const Json meta, read_metadata(db));
    if (!json_equal(normalize_metadata(source), meta)) return false;
    for (const Json* lesson : lessons_of(source)) {
      const auto id = lesson->is_object() ? lesson->find("id") : lesson->end();
      if (!lesson->is_object() || id == lesson->end() || !id->is_string()) {
        return Error::message("Identità sorgente mancante.");
      }
      auto stored = document(db, id->get_ref<const std::string&>());
      if (!stored.ok()) {
        // A lesson the archive does not hold is a difference, not a failure.
        if (stored.error().is_sqlite() && stored.error().code() == SQLITE_DONE) return false;
        return std::move(stored).error();
      }
      if (!json_equal(as_workspace(*stored, meta), as_workspace(*lesson, meta))) return false;
    }
    return true;
  });
}

}  // namespace velmora::incremental
