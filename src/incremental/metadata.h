// Canonical metadata of an incremental archive: the notebook tree and image catalog stored as the
// single `raw` value of `workspace`, and sent by the editor as the `metadata` of a patch.
//
// Shape (format 2): exactly the members `format` (2), `archiveId`, `id` (the selected lesson),
// `assets` (content hash -> asset metadata, at most 1000) and `navigation` = {`nodes`: at most
// 25,000 tree nodes of exactly nine members, `documents`: {}}. Its canonical text stays below
// 8,000,000 bytes. Lesson contents never live here; they are rows of `lesson_documents`.
//
// Errors are Error::message with the user-facing Italian text; database failures pass through.
// Thread rules: free functions; a connection is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::incremental {

inline constexpr std::size_t kMaxMetadataBytes = 8'000'000;
inline constexpr std::size_t kMaxTreeNodes = 25'000;
inline constexpr std::size_t kMaxCatalogAssets = 1000;
inline constexpr std::size_t kMaxNodeTitleChars = 500;

// The identifier rule of every notebook id and the archive identity: 1 to 100 ASCII letters,
// digits, "-" and "_", beginning with a letter or digit, never "prototype" or "constructor".
bool is_identifier(const Json& value);

// The stored canonical metadata, parsed. A text of 8,000,000 bytes or more reads as SQL NULL and
// fails as a type error, so an oversized value is never loaded.
Result<Json> read_metadata(const archive::Connection& db);

// The stored canonical metadata text, with the same size cap.
Result<std::string> read_metadata_text(const archive::Connection& db);

// "PRAGMA user_version".
Result<std::int64_t> schema_version(const archive::Connection& db);

// Success when `meta` is well-formed canonical metadata (shape, tree rules, selection).
Status validate_meta(const Json& meta);

// Success when every catalog entry of `meta` equals its stored asset row (JSON equality).
// The images themselves are imported beforehand; metadata only references them.
Status validate_catalog(const archive::Connection& db, const Json& meta);

// The canonical metadata of a validated workspace document: its identity, selection and catalog,
// and its tree (or the single lesson node of a document that has no navigation).
Json normalize_metadata(const Json& workspace);

// Tree node lookup by id over `meta`'s `navigation.nodes`; nullptr when absent.
const Json* find_node(const Json& meta, std::string_view id);

}  // namespace velmora::incremental
