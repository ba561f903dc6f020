// The search groups of an incremental archive derived from its stored rows: each lesson's group
// from its stored document and its chain of tree nodes, the folder group from the whole tree.
// Only the groups a patch touches are re-derived, so a save never walks the whole notebook.
//
// Thread rules: free functions; a connection is used by one thread at a time. Writers run inside
// the caller's write transaction.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/result.h"
#include "search/search_index.h"

namespace velmora::incremental {

// The entries of lesson `lesson_id`: empty when the lesson or a folder above it is in the trash.
Result<search::Entries> search_entries(const archive::Connection& db, std::string_view lesson_id, const Json& meta);

// The entries of the folder group (every visible folder).
Result<search::Entries> folder_entries(const archive::Connection& db, const Json& meta);

// Brings the groups of `lessons` (ascending) and, when the metadata changed, the folder group in
// line with the stored rows.
Status sync_search(const archive::Connection& db, const std::set<std::string>& lessons, const Json& meta,
                   bool metadata_changed);

}  // namespace velmora::incremental
