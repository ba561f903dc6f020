/*
 * Derives search index entries from an archive's stored rows and hands them to the index, one
 * group per lesson and one for the folders. Both derivations assemble a partial workspace
 * document, run it through search::project and filter the result by kind. sync_search drives them
 * and stops at the first error, leaving any rollback to the caller's transaction.
 */
#include "incremental/search_sync.h"

#include <unordered_set>

#include "incremental/lesson_store.h"

namespace velmora::incremental {
namespace {

// With `folders` false, a "text" entry compares false != false and stays, while a "folder" entry
// is erased; true reverses this.
search::Entries keep(search::Entries entries, bool folders) {
  std::erase_if(entries, [folders](const auto& item) { return (item.second.kind == "folder") != folders; });
  return entries;
}

}  // namespace

Result<search::Entries> search_entries(const archive::Connection& db, std::string_view lesson_id, const Json& meta) {
  VL_ASSIGN_OR_RETURN(archive::Statement stmt,
                      archive::Statement::prepare(db, "SELECT json_object('id',id,'kind',kind,'title',title,'parentId',"
                                                      "parent_id,'deletedAt',deleted_at) FROM tree_nodes WHERE id=?1"));
  Json nodes = Json::array();
  std::unordered_set<std::string> seen;
  std::string next(lesson_id);
  // The tree triggers keep the chain acyclic; the seen set only guards against a damaged file.
  while (seen.insert(next).second) {
    VL_RETURN_IF_ERROR(stmt.reset());
    VL_RETURN_IF_ERROR(stmt.bind(1, next));
    VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    VL_ASSIGN_OR_RETURN(Json node, parse_json(stmt.column_text(0)));
    // Read before the node is moved into the array. A root has a null parent, which is not a
    // string and ends the walk.
    const Json parent = node.value("parentId", Json());
    nodes.push_back(std::move(node));
    if (!parent.is_string()) break;
    next = parent.get<std::string>();
  }
  VL_ASSIGN_OR_RETURN(const Json lesson, document(db, lesson_id));
  Json workspace = as_workspace(lesson, meta);
  // With documents empty, the projection covers this lesson alone; the chain of nodes supplies the
  // trash state of its ancestors.
  workspace["navigation"] = Json{{"nodes", std::move(nodes)}, {"documents", Json::object()}};
  VL_ASSIGN_OR_RETURN(search::Entries entries, search::project(workspace));
  return keep(std::move(entries), false);
}

Result<search::Entries> folder_entries(const archive::Connection& db, const Json& meta) {
  const Json& selected = meta.at("id");
  if (!selected.is_string()) return Error::message("Selezione assente");
  // The workspace needs a lesson as its body, so the selected one is loaded; keep then drops its
  // entries.
  VL_ASSIGN_OR_RETURN(const Json lesson, document(db, selected.get_ref<const std::string&>()));
  Json workspace = as_workspace(lesson, meta);
  workspace["navigation"] = meta.at("navigation");
  VL_ASSIGN_OR_RETURN(search::Entries entries, search::project(workspace));
  return keep(std::move(entries), true);
}

Status sync_search(const archive::Connection& db, const std::set<std::string>& lessons, const Json& meta,
                   bool metadata_changed) {
  for (const auto& lesson_id : lessons) {
    VL_ASSIGN_OR_RETURN(const search::Entries entries, search_entries(db, lesson_id, meta));
    VL_RETURN_IF_ERROR(search::sync_search_group(db, entries, lesson_id));
  }
  if (metadata_changed) {
    VL_ASSIGN_OR_RETURN(const search::Entries entries, folder_entries(db, meta));
    VL_RETURN_IF_ERROR(search::sync_search_group(db, entries, std::nullopt));
  }
  return {};
}

}  // namespace velmora::incremental
