// Queries over the full-text index of an open archive, and the rebuild of an incremental
// archive's index.
//
// A query text is cut into words; each word becomes a quoted prefix term and all must match, so
// no user text can ever form an FTS operator or a syntax error. Results are ranked by BM25 with
// titles weighted 8 to 1 over bodies; equal scores are ordered lesson, folder, text, bubble, then
// by key, so paging is stable. Every query runs under a 500 ms budget enforced by a progress
// handler that is installed for that query only.
//
// Errors are Error::message with the user-facing Italian text; a query stopped by its budget fails
// with the database's interrupt error. Nothing here writes, except rebuild_search.
// Thread rules: under the backend lock, on the archive's own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/result.h"
#include "incremental/save_patch.h"

namespace velmora::incremental {

inline constexpr std::size_t kMaxQueryChars = 256;
inline constexpr std::size_t kMaxQueryWords = 12;
inline constexpr std::size_t kMaxWordChars = 64;
inline constexpr std::int64_t kMaxPageLimit = 50;
inline constexpr std::int64_t kMaxPageOffset = 1000;
inline constexpr std::chrono::milliseconds kQueryBudget{500};

struct Hit {
  std::string key;
  std::optional<std::string> lesson_id;
  std::string node_id;
  std::string kind;
  std::string lesson_title;
  std::string path;
  std::string title;
  std::string snippet;
  double rank = 0;  // BM25: more negative is better
};

struct Page {
  std::vector<Hit> items;
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t generation = 0;
};

// {"key","lessonId","nodeId","kind","lessonTitle","path","title","body":"","snippet","rank"} in
// that order, and {"items","total","offset","generation"}.
std::string to_json_text(const Page& page);

// The words of a query: maximal runs of letters, digits and combining diacritical marks
// (U+0300–U+036F) that hold at least one letter or digit, lower-cased.
std::vector<std::string> tokens(std::string_view text);

// One page of hits for `text`. Errors: "Pagina di ricerca non valida.", "Usa al massimo 256
// caratteri per la ricerca.", "Usa al massimo 12 parole di 64 caratteri.".
Result<Page> query(const archive::Connection& db, std::string_view text, std::int64_t offset, std::int64_t limit,
                   std::int64_t generation, std::chrono::milliseconds budget = kQueryBudget);

// The search of an open incremental archive: identity and change checks, the session at its
// saved revision ("Sessione ricerca obsoleta; riprova."), the generation in the file
// ("Archivio modificato esternamente; ricerca bloccata."), an available index ("Indice ricerca
// non disponibile. Ricostruisci l’indice dalla barra di ricerca."), then query.
Result<Page> search(const archive::Connection& db, const IncrementalState& state, const ArchiveHooks& hooks,
                    std::string_view session, std::uint64_t revision, std::string_view text, std::int64_t offset,
                    std::int64_t limit);

// Writes a verified copy of the archive to `destination` (a new file).
using RebuildCopier = std::function<Status(const archive::Connection& db, const std::string& destination)>;

// Rebuilds the index of an open incremental archive at `archive_path`: session and saved revision
// ("Sessione obsoleta"), check_current, the deep source verification, a kept safety copy
// archive_path + ".search-rebuild." + unique() + ".velmoranotes", then in one transaction the
// tables dropped, recreated and refilled for every lesson and the folders, and the full
// verification. On success the index is available and the archive verified.
Status rebuild_search(const archive::Connection& db, IncrementalState& state, const ArchiveHooks& hooks,
                      const std::string& archive_path, const RebuildCopier& copy, std::string_view session,
                      std::uint64_t revision);

}  // namespace velmora::incremental
