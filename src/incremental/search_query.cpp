/*
 * Turns what a user types into a full-text query over the archive's search index, and rebuilds
 * that index when it cannot be used. search() checks session, revision, generation and index state
 * before it hands over to query(), which splits the text into words, builds a prefix match and
 * reads one page of hits under a time budget; to_json_text() writes that page out.
 * rebuild_search() verifies the lesson data, keeps a copy of the archive, refills the index in one
 * transaction and marks it available in the shared state after the commit.
 */
#include "incremental/search_query.h"

#include <glib.h>
#include <sqlite3.h>

#include <memory>

#include "core/unique.h"
#include "core/utf8.h"
#include "incremental/json_util.h"
#include "incremental/metadata.h"
#include "incremental/search_sync.h"
#include "incremental/verify.h"
#include "search/search_index.h"

namespace velmora::incremental {
namespace {

// Counts letters and numbers of all scripts, including signs such as ½ or Roman numeral
// characters. Combining marks are not among them and are handled by is_combining_diacritic.
bool is_alphanumeric(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Covers the block U+0300 to U+036F; marks outside it end a word.
bool is_combining_diacritic(gunichar c) { return c >= 0x300 && c <= 0x36F; }

// Stops the running statement once the deadline has passed; checked every 1000 VM steps.
int past_deadline(void* deadline) {
  // A nonzero result makes SQLite interrupt the statement, so the step fails and the caller gets
  // an error instead of a partial page. The steady clock keeps changes of the system time from
  // moving the deadline.
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

// Limits the time of the statements run on a connection while the object lives. SQLite keeps a
// pointer to deadline_, so the object must stay where it is, hence no copies. A connection has one
// progress handler, so a second budget on it would replace the first.
class ProgressBudget {
 public:
  ProgressBudget(sqlite3* db, std::chrono::milliseconds budget)
      : db_(db), deadline_(std::chrono::steady_clock::now() + budget) {
    sqlite3_progress_handler(db_, 1000, past_deadline, &deadline_);
  }
  ~ProgressBudget() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  ProgressBudget(const ProgressBudget&) = delete;
  ProgressBudget& operator=(const ProgressBudget&) = delete;

 private:
  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_;
};

void append_int(std::string& out, std::int64_t value) { out += std::to_string(value); }

}  // namespace

// Splits text into lowercase words of letters, numbers and combining marks; everything else
// separates. "Città-2 È" gives "città", "2" and "è".
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> words;
  std::string run;
  // Set once the run holds a letter or number; a run made of combining marks alone is dropped.
  bool meaningful = false;
  auto finish = [&]() {
    if (!run.empty() && meaningful) {
      // Lowercasing can change the byte length, so GLib returns a new string, which must be
      // released with g_free.
      std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(run.data(), static_cast<gssize>(run.size())),
                                                      &g_free);
      words.emplace_back(lower.get());
    }
    run.clear();
    meaningful = false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const gunichar c = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {  // not UTF-8: a separator
      finish();
      // Skips a single byte, so valid text right after a broken sequence is still read.
      ++i;
      continue;
    }
    const std::size_t length =
        static_cast<std::size_t>(g_utf8_next_char(text.data() + i) - (text.data() + i));
    const bool alnum = c != 0 && is_alphanumeric(c);
    // A mark stays with its letter, so "e" followed by U+0301 is kept in one word.
    if (alnum || is_combining_diacritic(c)) {
      run.append(text.data() + i, length);
      meaningful = meaningful || alnum;
    } else {
      finish();
    }
    i += c == 0 ? 1 : length;
  }
  // The last word has no separator after it to close it.
  finish();
  return words;
}

// Does not check whether the caller is current: the generation is just copied into the page, and
// search() compares it beforehand.
Result<Page> query(const archive::Connection& db, std::string_view text, std::int64_t offset, std::int64_t limit,
                   std::int64_t generation, std::chrono::milliseconds budget) {
  if (limit <= 0 || limit > kMaxPageLimit || offset < 0 || offset > kMaxPageOffset) {
    return Error::message("Pagina di ricerca non valida.");
  }
  // Limits count characters, not bytes, so "è" is one. This check comes before the split, which
  // bounds the work done on long input.
  if (scalar_count(text) > kMaxQueryChars) return Error::message("Usa al massimo 256 caratteri per la ricerca.");
  const std::vector<std::string> words = tokens(text);
  if (words.size() > kMaxQueryWords) return Error::message("Usa al massimo 12 parole di 64 caratteri.");
  for (const auto& word : words) {
    if (scalar_count(word) > kMaxWordChars) return Error::message("Usa al massimo 12 parole di 64 caratteri.");
  }
  Page page;
  page.offset = offset;
  page.generation = generation;
  // Text without a word, such as "--", is a valid search with no hits, and no statement is run for
  // it.
  if (words.empty()) return page;

  // Words hold no quotes, so each quoted prefix term is literal text for the FTS parser.
  std::string match;
  // Each word must occur, as a whole word or as a beginning: "per la" becomes "per"* AND "la"*.
  for (const auto& word : words) {
    if (!match.empty()) match += " AND ";
    match += "\"" + word + "\"*";
  }

  // One deadline covers both the count and the page, as the guard lives until the function
  // returns.
  const ProgressBudget guard(db.get(), budget);
  {
    VL_ASSIGN_OR_RETURN(archive::Statement count,
                        archive::Statement::prepare(db, "SELECT count(*) FROM search_index WHERE search_index MATCH ?1"));
    VL_RETURN_IF_ERROR(count.bind(1, match));
    VL_ASSIGN_OR_RETURN(const bool row, count.step());
    // Counts the matches in the whole index, not those on this page, so a caller can tell how many
    // pages there are.
    page.total = row ? count.column_int(0) : 0;
  }
  // Lower bm25 values are better, so ascending order puts the best hit first. The seventh column
  // weighs 8, the eighth 1 and the others nothing. Equal ranks are ordered by kind and then by
  // key, which keeps hits from moving between pages. The substr calls cap the size of each
  // returned text.
  VL_ASSIGN_OR_RETURN(
      archive::Statement hits,
      archive::Statement::prepare(
          db, "SELECT key,lesson_id,node_id,kind,substr(lesson_title,1,500),substr(path,1,1000),substr(title,1,500),"
              "substr(snippet(search_index,7,'','',' … ',18),1,500),bm25(search_index,0,0,0,0,0,0,8,1) FROM "
              "search_index WHERE search_index MATCH ?1 ORDER BY bm25(search_index,0,0,0,0,0,0,8,1),CASE kind WHEN "
              "'lesson' THEN 0 WHEN 'folder' THEN 1 WHEN 'text' THEN 2 ELSE 3 END,key LIMIT ?2 OFFSET ?3"));
  VL_RETURN_IF_ERROR(hits.bind(1, match));
  VL_RETURN_IF_ERROR(hits.bind(2, limit));
  VL_RETURN_IF_ERROR(hits.bind(3, offset));
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool row, hits.step());
    if (!row) break;
    Hit hit;
    hit.key = hits.column_text(0);
    // Left empty for entries that belong to no lesson; to_json_text writes it as null.
    if (!hits.column_is_null(1)) hit.lesson_id = hits.column_text(1);
    hit.node_id = hits.column_text(2);
    hit.kind = hits.column_text(3);
    hit.lesson_title = hits.column_text(4);
    hit.path = hits.column_text(5);
    hit.title = hits.column_text(6);
    hit.snippet = hits.column_text(7);
    hit.rank = hits.column_double(8);
    page.items.push_back(std::move(hit));
  }
  return page;
}

std::string to_json_text(const Page& page) {
  std::string out = "{\"items\":[";
  // `prefix` carries the separator, the quoted name and the colon: the members keep their order.
  const auto text = [&out](std::string_view prefix, const std::string& value) {
    out += prefix;
    append_json_string(out, value);
  };
  const auto number = [&out](std::string_view prefix, std::int64_t value) {
    out += prefix;
    append_int(out, value);
  };
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    const Hit& hit = page.items[i];
    if (i > 0) out += ',';
    text("{\"key\":", hit.key);
    if (hit.lesson_id) {
      text(",\"lessonId\":", *hit.lesson_id);
    } else {
      out += ",\"lessonId\":null";
    }
    text(",\"nodeId\":", hit.node_id);
    text(",\"kind\":", hit.kind);
    text(",\"lessonTitle\":", hit.lesson_title);
    text(",\"path\":", hit.path);
    text(",\"title\":", hit.title);
    // The body member is sent as an empty string; the matching text travels in the snippet.
    text(",\"body\":\"\",\"snippet\":", hit.snippet);
    out += ",\"rank\":";
    append_json_double(out, hit.rank);
    out += '}';
  }
  number("],\"total\":", page.total);
  number(",\"offset\":", page.offset);
  number(",\"generation\":", page.generation);
  out += '}';
  return out;
}

Result<Page> search(const archive::Connection& db, const IncrementalState& state, const ArchiveHooks& hooks,
                    std::string_view session, std::uint64_t revision, std::string_view text, std::int64_t offset,
                    std::int64_t limit) {
  return guarded([&]() -> Result<Page> {
    VL_RETURN_IF_ERROR(check_current(db, state, hooks));
    // The revision must be equal here, while a patch must bring a higher one: a search is answered
    // for the state the caller already sees.
    if (session != state.session || revision != state.revision) {
      return Error::message("Sessione ricerca obsoleta; riprova.");
    }
    VL_ASSIGN_OR_RETURN(const auto generation, archive::query_int(db, "SELECT generation FROM archive_meta"));
    // A missing generation is refused like a different one, so hits are not served from an archive
    // that the state no longer describes.
    if (!generation || *generation != state.generation) {
      return Error::message("Archivio modificato esternamente; ricerca bloccata.");
    }
    if (!state.search_available) {
      return Error::message("Indice ricerca non disponibile. Ricostruisci l’indice dalla barra di ricerca.");
    }
    return query(db, text, offset, limit, *generation);
  });
}

Status rebuild_search(const archive::Connection& db, IncrementalState& state, const ArchiveHooks& hooks,
                      const std::string& archive_path, const RebuildCopier& copy, std::string_view session,
                      std::uint64_t revision) {
  return guarded([&]() -> Status {
    // 1, 2. The caller's session, the file, and its sources proven before anything else.
    if (session != state.session || revision != state.revision) return Error::message("Sessione obsoleta");
    VL_RETURN_IF_ERROR(check_current(db, state, hooks));
    {
      // Checks everything but the index, which may be the broken part this call is meant to
      // replace.
      auto checked = verify(db, VerifyOptions{.deep = true, .search = false});
      if (!checked.ok()) return std::move(checked).error();
    }
    // 3. A copy of the archive as it stands is kept beside it.
    VL_RETURN_IF_ERROR(copy(db, archive_path + ".search-rebuild." + unique() + ".velmoranotes"));
    // 4. One transaction: drop, recreate, refill every group, verify everything.
    VL_ASSIGN_OR_RETURN(const Json meta, read_metadata(db));
    // Begun after the copy is made, so a failed copy returns before anything is dropped.
    VL_ASSIGN_OR_RETURN(archive::Transaction transaction, archive::Transaction::begin(db, true));
    VL_RETURN_IF_ERROR(db.exec("DROP TABLE search_terms;DROP TABLE search_index;DELETE FROM search_checks;"));
    VL_RETURN_IF_ERROR(db.exec(std::string("\n") + search::kCreateSearchIndex + "\n" + search::kCreateSearchTerms + "\n"));
    std::set<std::string> lessons;
    // Gathers the lessons of the whole tree, trashed ones included, and leaves it to sync_search
    // to decide what each contributes.
    for (const Json& node : meta.at("navigation").at("nodes")) {
      if (node.at("kind") == "lesson") lessons.insert(node.at("id").get<std::string>());
    }
    VL_RETURN_IF_ERROR(sync_search(db, lessons, meta, true));
    {
      // Runs before the commit and sees the new tables through the same connection, so an index
      // that does not verify is not committed.
      auto checked = verify(db, VerifyOptions{.deep = true, .search = true});
      if (!checked.ok()) return std::move(checked).error();
    }
    VL_RETURN_IF_ERROR(transaction.commit());
    // Both flags change after the commit has succeeded; an earlier error return leaves the state
    // as it was.
    state.search_available = true;
    state.verified = true;
    return {};
  });
}

}  // namespace velmora::incremental
