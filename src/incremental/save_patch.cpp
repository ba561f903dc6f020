#include "incremental/save_patch.h"

#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/sha256.h"
#include "incremental/json_util.h"
#include "incremental/lesson_store.h"
#include "incremental/lesson_sync.h"
#include "incremental/metadata.h"
#include "incremental/search_sync.h"
#include "incremental/verify.h"

namespace velmora::incremental {
namespace {

using NodeMap = std::unordered_map<std::string, const Json*>;

NodeMap nodes_by_id(const Json& meta) {
  NodeMap map;
  for (const Json& node : meta.at("navigation").at("nodes")) map.emplace(node.at("id").get<std::string>(), &node);
  return map;
}

Result<std::int64_t> read_int(const archive::Connection& db, std::string_view sql) {
  VL_ASSIGN_OR_RETURN(const auto value, archive::query_int(db, sql));
  if (!value) return no_row_error();
  return *value;
}

// Lessons whose search entries depend on a tree node that changed: the lesson itself or any
// folder above it is new, renamed, moved, trashed or restored.
std::set<std::string> lessons_below_changes(const Json& stored, const Json& updated) {
  const NodeMap before = nodes_by_id(stored);
  const NodeMap after = nodes_by_id(updated);
  auto changed = [&before](const Json& node) {
    const auto old = before.find(node.at("id").get_ref<const std::string&>());
    if (old == before.end()) return true;
    const Json& o = *old->second;
    return !json_equal(o.at("title"), node.at("title")) || !json_equal(o.at("parentId"), node.at("parentId")) ||
           !json_equal(o.at("deletedAt"), node.at("deletedAt"));
  };
  // Memoised per node: whether the node or one of its ancestors changed. The walk is iterative:
  // a tree may be 25,000 levels deep. Metadata passed validation, so chains are acyclic.
  std::unordered_map<std::string, bool> memo;
  auto affected = [&](const Json& start) -> bool {
    std::vector<const std::string*> walked;
    const Json* node = &start;
    bool result = false;
    for (;;) {
      const auto& id = node->at("id").get_ref<const std::string&>();
      if (const auto hit = memo.find(id); hit != memo.end()) {
        result = hit->second;
        break;
      }
      walked.push_back(&id);
      if (changed(*node)) {
        result = true;
        break;
      }
      const Json& parent = node->at("parentId");
      if (!parent.is_string()) break;
      const auto up = after.find(parent.get_ref<const std::string&>());
      if (up == after.end()) break;
      node = up->second;
    }
    for (const std::string* id : walked) memo.emplace(*id, result);
    return result;
  };
  std::set<std::string> lessons;
  for (const Json& node : updated.at("navigation").at("nodes")) {
    if (node.at("kind") == "lesson" && affected(node)) lessons.insert(node.at("id").get<std::string>());
  }
  return lessons;
}

Status check_documents(const archive::Connection& db) {
  VL_ASSIGN_OR_RETURN(const auto complete, read_int(db, "SELECT (SELECT count(*) FROM lessons)=(SELECT count(*) FROM "
                                                        "lesson_documents)"));
  if (complete == 0) return Error::message("Documenti lezione mancanti");
  return {};
}

}  // namespace

Status check_current(const archive::Connection& db, const IncrementalState& state, const ArchiveHooks& hooks) {
  if (hooks.check_identity) VL_RETURN_IF_ERROR(hooks.check_identity());
  VL_ASSIGN_OR_RETURN(const auto generation, read_int(db, "SELECT generation FROM archive_meta"));
  VL_ASSIGN_OR_RETURN(const auto data_version, read_int(db, "PRAGMA data_version"));
  if (generation != state.generation || data_version != state.data_version) {
    return Error::message("Archivio modificato esternamente; operazione bloccata");
  }
  return {};
}

namespace {

Status apply_patch(const archive::Connection& db, IncrementalState& state, const ArchiveHooks& hooks,
                   std::string_view patch, std::string_view session, std::uint64_t revision) {
  // 1-3. Size, kind of archive, shape of the patch.
  if (patch.size() > kMaxPatchBytes || !state.incremental) {
    return Error::message("Operazione incrementale non valida o oltre 32 MB");
  }
  VL_ASSIGN_OR_RETURN(const Json parsed, parse_json(patch, DuplicateKeys::kRefuse));
  if (!parsed.is_object()) return Error::message("Patch non valida: oggetto atteso");
  const auto documents_member = parsed.find("documents");
  if (documents_member == parsed.end() || !documents_member->is_array()) {
    return Error::message("Patch non valida: campo documents assente o non array");
  }
  const Json& documents = *documents_member;
  if (documents.size() > kMaxPatchDocuments) return Error::message("Batch massimo 4 lezioni");

  // 4, 5. The caller's session and the file.
  if (session != state.session || revision <= state.revision) return Error::message("Sessione o revisione obsoleta");
  VL_RETURN_IF_ERROR(check_current(db, state, hooks));

  // 6. S as stored. check_current has just proven that nobody wrote since this object last
  // committed or read it, so when the text is the one it knows, its parsed (and validated) form is
  // reused instead of parsing the whole tree on every keystroke.
  VL_ASSIGN_OR_RETURN(const std::string stored_text, read_metadata_text(db));
  std::shared_ptr<const Json> stored_ptr = state.metadata;
  if (!stored_ptr || stored_text != state.document) {
    VL_ASSIGN_OR_RETURN(Json fresh, parse_json(stored_text));
    // S passed validation when it was stored; a damaged S is refused rather than trusted.
    VL_RETURN_IF_ERROR(validate_meta(fresh));
    stored_ptr = std::make_shared<const Json>(std::move(fresh));
  }
  const Json& stored = *stored_ptr;

  // 7-11. N: the sent metadata checked against S, or S itself (already valid) when none was sent.
  const auto metadata_member = parsed.find("metadata");
  const bool sent = metadata_member != parsed.end() && !metadata_member->is_null();
  std::shared_ptr<const Json> updated_ptr = stored_ptr;
  if (sent) {
    Json updated = *metadata_member;
    VL_RETURN_IF_ERROR(validate_meta(updated));
    {
      const NodeMap before = nodes_by_id(stored);
      for (const Json& node : updated.at("navigation").at("nodes")) {
        const auto old = before.find(node.at("id").get<std::string>());
        if (old == before.end()) continue;
        if (!json_equal(old->second->at("createdAt"), node.at("createdAt")) ||
            !json_equal(old->second->at("kind"), node.at("kind"))) {
          return Error::message("Identità nodo o data creazione modificata");
        }
      }
    }
    if (stored.at("archiveId") != updated.at("archiveId")) return Error::message("Identità archivio modificata");
    if (!stored.at("assets").is_object()) return Error::message("Catalogo asset assente");
    {
      Json& catalog = updated["assets"];
      for (const auto& [hash, entry] : stored.at("assets").items()) {
        const auto present = catalog.find(hash);
        if (present == catalog.end()) {
          catalog[hash] = entry;
        } else if (!json_equal(*present, entry)) {
          return Error::message("Modifica metadati asset esistente non consentita");
        }
      }
    }
    VL_RETURN_IF_ERROR(validate_meta(updated));
    updated_ptr = std::make_shared<const Json>(std::move(updated));
  }
  const Json& updated = *updated_ptr;

  // 12. The index must be usable: it is written in the same transaction.
  if (!state.search_available) return Error::message("Indice non valido: ricostruisci indice");

  // 13. A re-sent patch that already committed is accepted without a second commit.
  const std::string digest = sha256_hex(patch);
  {
    VL_ASSIGN_OR_RETURN(const auto last, archive::query_text(db, "SELECT value FROM incremental_runtime WHERE "
                                                                 "key='last_patch'"));
    if (last && *last == digest) {
      if (hooks.sync_file) VL_RETURN_IF_ERROR(hooks.sync_file());
      state.revision = revision;
      return {};
    }
  }

  // 14. The whole archive is proven once per session before it is written.
  if (!state.verified) {
    if (hooks.full_verification) {
      VL_RETURN_IF_ERROR(hooks.full_verification());
    } else {
      auto checked = verify(db, VerifyOptions{.deep = true, .search = true});
      if (!checked.ok()) return std::move(checked).error();
    }
    state.verified = true;
  }

  // 15, 16. Checkpoint of the state before this patch, then the file must still be ours.
  if (hooks.checkpoint) VL_RETURN_IF_ERROR(hooks.checkpoint());
  VL_RETURN_IF_ERROR(check_current(db, state, hooks));

  const std::string updated_text = sent ? canonical_json(updated) : stored_text;
  const bool metadata_changed = sent && updated_text != canonical_json(stored);
  // 17. New catalog entries must name stored images.
  if (metadata_changed) VL_RETURN_IF_ERROR(validate_catalog(db, updated));

  // 18, 19. The write transaction, and nobody wrote since we last looked.
  VL_ASSIGN_OR_RETURN(archive::Transaction transaction, archive::Transaction::begin(db, true));
  {
    VL_ASSIGN_OR_RETURN(const auto generation, read_int(db, "SELECT generation FROM archive_meta"));
    VL_ASSIGN_OR_RETURN(const auto data_version, read_int(db, "PRAGMA data_version"));
    if (generation != state.generation || data_version != state.data_version) {
      return Error::message("Archivio cambiato durante il salvataggio");
    }
  }

  // 20, 21. The tree.
  if (sent) VL_RETURN_IF_ERROR(prune_unacknowledged(db, stored, updated));
  if (metadata_changed) VL_RETURN_IF_ERROR(sync_nodes(db, updated));

  // 22. Each changed lesson, validated as a standalone lesson; the tree owns its title.
  std::set<std::string> changed;
  for (const Json& lesson : documents) {
    const auto id = lesson.is_object() ? lesson.find("id") : lesson.end();
    if (!lesson.is_object() || id == lesson.end() || !id->is_string()) return Error::message("ID lezione assente");
    const Json* node = find_node(updated, id->get_ref<const std::string&>());
    if (node == nullptr || node->at("kind") != "lesson") return Error::message("Destinazione lezione assente");
    Json standalone = as_workspace(lesson, updated);
    standalone["title"] = node->at("title");
    VL_RETURN_IF_ERROR(sync_lesson(db, standalone));
    changed.insert(id->get<std::string>());
  }

  // The count of step 28, checked early as well: a lesson node without its document would
  // otherwise fail in the search synchronisation with a bare missing-row error.
  VL_RETURN_IF_ERROR(check_documents(db));

  // 23, 24. Search entries of the changed lessons and of lessons below changed tree nodes.
  if (metadata_changed) changed.merge(lessons_below_changes(stored, updated));
  VL_RETURN_IF_ERROR(sync_search(db, changed, updated, metadata_changed));

  // 25-27. Metadata, generation, replay digest.
  {
    VL_ASSIGN_OR_RETURN(archive::Statement stmt, archive::Statement::prepare(db, "UPDATE workspace SET raw=?1 WHERE "
                                                                                 "raw!=?1"));
    VL_RETURN_IF_ERROR(stmt.bind(1, updated_text));
    VL_RETURN_IF_ERROR(stmt.run());
  }
  VL_RETURN_IF_ERROR(db.exec("UPDATE archive_meta SET generation=generation+1"));
  {
    VL_ASSIGN_OR_RETURN(archive::Statement stmt,
                        archive::Statement::prepare(db, "INSERT INTO incremental_runtime(key,value) VALUES('last_patch',"
                                                        "?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    VL_RETURN_IF_ERROR(stmt.bind(1, digest));
    VL_RETURN_IF_ERROR(stmt.run());
  }

  // 28. Every lesson has its stored document (a new lesson node travels with its document).
  VL_RETURN_IF_ERROR(check_documents(db));

  // 29. Commit, then the object follows the file.
  if (hooks.before_commit) VL_RETURN_IF_ERROR(hooks.before_commit());
  VL_RETURN_IF_ERROR(transaction.commit());
  state.document = updated_text;
  state.metadata = std::move(updated_ptr);
  state.revision = revision;
  state.generation += 1;
  if (hooks.committed) {
    hooks.committed(CommittedPatch{.text = patch, .generation = state.generation, .lessons = &changed,
                                   .metadata_changed = metadata_changed});
  }
  return {};
}

}  // namespace

Status save_patch(const archive::Connection& db, IncrementalState& state, const ArchiveHooks& hooks,
                  std::string_view patch, std::string_view session, std::uint64_t revision) {
  // Every value is checked before it is read, so the JSON library has nothing to throw; should it
  // ever, the transaction guard has already rolled back and the failure stays a value.
  try {
    return apply_patch(db, state, hooks, patch, session, revision);
  } catch (const std::exception& e) {
    return Error::message(std::string("Errore interno del salvataggio: ") + e.what());
  }
}

}  // namespace velmora::incremental
