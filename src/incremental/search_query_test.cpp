/*
 * Tests query tokenizing, querying, and the search and rebuild of an open archive. The first
 * fixture runs query on a bare in-memory index whose rows the test writes itself, so ranking,
 * paging, limits and the time budget are checked without an archive. The second opens a real
 * archive file from a temporary directory and goes through search, save_patch and rebuild_search,
 * which also depend on the session, revision and index flag held in the archive's state. Each test
 * gets a fresh fixture, so no rows or flags carry over.
 */
#include "incremental/search_query.h"

#include <gtest/gtest.h>

#include "incremental/incremental_fixture.h"
#include "search/search_index.h"

namespace velmora::incremental {
namespace {

using namespace testing;

// Each case pairs a raw text with its exact word list, so order and duplicates count too. In
// "ÉCOLE-42_x" the hyphen and the underscore both cut, giving three words, and the quotes, star
// and parentheses of FTS syntax vanish the same way, leaving OR and NEAR as plain lower-case
// words.
TEST(Tokens, CutsLowersAndKeepsDiacritics) {
  const struct {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  ,.;!? ", {}},
      {"Città Perché", {"città", "perché"}},
      {"ÉCOLE-42_x", {"école", "42", "x"}},
      {"e\xcc\x81t\xc3\xa9", {"e\xcc\x81t\xc3\xa9"}},       // "e" + combining acute is one word
      {"\xcc\x81\xcc\x80 parola", {"parola"}},             // combining marks alone are no word
      {"\"a\" OR b* NEAR(c) -d", {"a", "or", "b", "near", "c", "d"}},
      {std::string("uno\0due", 7), {"uno", "due"}},        // NUL separates
      {"日本語 ٣٤", {"日本語", "٣٤"}},
      {"\xff\xfe" "abc", {"abc"}},                          // bytes that are not UTF-8 separate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokens(c.text), c.words);
  }
}

// A bare index with hand-made entries, as the archive keeps it.
class QueryTest : public ::testing::Test {
 protected:
  // An in-memory database lives only as long as its connection, so db_ must stay open for the
  // whole test. The table comes from the same statement the search module exports, which keeps the
  // columns in step with it.
  void SetUp() override {
    auto db = archive::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
    ASSERT_TRUE(db_.exec(search::kCreateSearchIndex).ok());
  }

  // Inserts one row directly, bypassing the projection and search_checks. The node id is whatever
  // follows the first colon of the key: "text:a" gives "a". Lesson id and lesson title are the
  // same for every row. A failed assertion here leaves only this helper, not the calling test.
  void add(const std::string& key, const std::string& kind, const std::string& title, const std::string& body,
           const std::string& path = "Corso") {
    auto insert = archive::Statement::prepare(
        db_, "INSERT INTO search_index(key,lesson_id,node_id,kind,lesson_title,path,title,body) "
             "VALUES(?1,'lesson-1',?2,?3,'Lezione',?4,?5,?6)");
    ASSERT_TRUE(insert.ok());
    ASSERT_TRUE(insert->bind(1, key).ok());
    ASSERT_TRUE(insert->bind(2, key.substr(key.find(':') + 1)).ok());
    ASSERT_TRUE(insert->bind(3, kind).ok());
    ASSERT_TRUE(insert->bind(4, path).ok());
    ASSERT_TRUE(insert->bind(5, title).ok());
    ASSERT_TRUE(insert->bind(6, body).ok());
    ASSERT_TRUE(insert->run().ok());
  }

  // Runs a query and returns just the hit keys in rank order. It uses EXPECT because the fatal
  // ASSERT macros need a void function; a failed query is reported with its text and yields an
  // empty list.
  std::vector<std::string> keys(const std::string& text, std::int64_t offset = 0, std::int64_t limit = 50) {
    auto page = query(db_, text, offset, limit, 7);
    EXPECT_TRUE(page.ok()) << text << ": " << (page.ok() ? "" : page.error().text());
    std::vector<std::string> out;
    if (page.ok()) {
      for (const Hit& hit : page->items) out.push_back(hit.key);
    }
    return out;
  }

  archive::Connection db_;
};

// The rows differ in length on purpose: "Una città grande" has three words and "La città è bella"
// four, so BM25 puts text:b first although text:a was inserted first.
TEST_F(QueryTest, WordsArePrefixesAndAllMustMatchWithoutRegardToAccentsOrCase) {
  add("text:a", "text", "", "La città è bella");
  add("text:b", "text", "", "Una città grande");
  add("text:c", "text", "", "Il paese");
  // The shorter body ranks first; the same hits whatever form the word takes.
  for (const char* text : {"città", "citta", "CITTÀ", "cit"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(keys(text), (std::vector<std::string>{"text:b", "text:a"}));
  }
  EXPECT_EQ(keys("citta bel"), (std::vector<std::string>{"text:a"}));
  EXPECT_TRUE(keys("citta paese").empty());
}

// Insertion order and key order would both put text:body first, so only the title weight can give
// the expected result.
TEST_F(QueryTest, TitlesWeighMoreAndTiesFollowKindThenKey) {
  add("text:body", "text", "", "alfa");
  add("text:title", "text", "alfa", "");
  EXPECT_EQ(keys("alfa"), (std::vector<std::string>{"text:title", "text:body"}));

  ASSERT_TRUE(db_.exec("DELETE FROM search_index").ok());
  // All five rows hold the same single title word and so score equally. They are inserted out of
  // the expected order, so neither insertion order nor plain key order, which would begin with
  // bubble:a, can pass.
  add("bubble:a", "bubble", "beta", "");
  add("text:b", "text", "beta", "");
  add("folder:c", "folder", "beta", "");
  add("lesson:d", "lesson", "beta", "");
  add("text:a", "text", "beta", "");
  EXPECT_EQ(keys("beta"), (std::vector<std::string>{"lesson:d", "folder:c", "text:a", "text:b", "bubble:a"}));
  // Skipping two hits passes over lesson:d and folder:c; the page then holds the next two and
  // leaves bubble:a out.
  EXPECT_EQ(keys("beta", 2, 2), (std::vector<std::string>{"text:a", "text:b"}));
}

// The long body has 21 words before "gamma", more than a snippet shows, so the excerpt must be cut
// at the front and end on the match.
TEST_F(QueryTest, PageCarriesTotalOffsetGenerationAndASnippet) {
  add("text:a", "text", "Titolo", "uno due tre quattro cinque sei sette otto nove dieci undici dodici tredici "
                                  "quattordici quindici sedici diciassette diciotto diciannove venti ventuno gamma");
  add("text:b", "text", "", "gamma");
  auto page = query(db_, "gamma", 1, 1, 42);
  ASSERT_TRUE(page.ok());
  // The total counts all matches, not the one hit on this page.
  EXPECT_EQ(page->total, 2);
  EXPECT_EQ(page->offset, 1);
  EXPECT_EQ(page->generation, 42);
  ASSERT_EQ(page->items.size(), 1u);

  auto first = query(db_, "gamma", 0, 2, 42);
  ASSERT_TRUE(first.ok());
  // Which row ranks first is not the point here, so the long one is picked by key.
  const Hit& long_hit = first->items[0].key == "text:a" ? first->items[0] : first->items[1];
  EXPECT_TRUE(long_hit.snippet.starts_with(" … ")) << long_hit.snippet;
  EXPECT_TRUE(long_hit.snippet.ends_with("gamma")) << long_hit.snippet;
  const std::string json = to_json_text(*first);
  const Json parsed = parse_json(json).value();
  EXPECT_EQ(parsed["items"][0]["body"], "");
  // Member order is checked on the raw text, because a parsed object need not keep it.
  EXPECT_TRUE(json.starts_with(R"({"items":[{"key":")"));
  EXPECT_NE(json.find(R"(,"total":2,"offset":0,"generation":42})"), std::string::npos);
}

// The edges come in pairs, the last accepted value and the first refused one. The index stays
// empty throughout, so an accepted case only proves that the query ran.
TEST_F(QueryTest, LimitsAreCheckedBeforeAnythingIsRead) {
  std::string twelve, thirteen;
  // Builds w0 to w11, each followed by a space, so appending w12 makes a thirteenth word rather
  // than lengthening the last.
  for (int i = 0; i < 12; ++i) twelve += "w" + std::to_string(i) + " ";
  thirteen = twelve + "w12";
  const struct {
    const char* name;
    std::string text;
    std::int64_t offset;
    std::int64_t limit;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"limit 50 offset 1000", "x", 1000, 50, nullptr},
      {"limit 0", "x", 0, 0, "Pagina di ricerca non valida."},
      {"limit 51", "x", 0, 51, "Pagina di ricerca non valida."},
      {"offset 1001", "x", 1001, 20, "Pagina di ricerca non valida."},
      {"negative offset", "x", -1, 20, "Pagina di ricerca non valida."},
      {"256 characters", std::string(256, 'a').substr(0, 60) + std::string(196, ' '), 0, 20, nullptr},
      {"257 characters", std::string(257, ' '), 0, 20, "Usa al massimo 256 caratteri per la ricerca."},
      {"256 accented characters", [] { std::string s; for (int i = 0; i < 64; ++i) s += "èèè "; return s; }(), 0, 20,
       "Usa al massimo 12 parole di 64 caratteri."},
      {"twelve words", twelve, 0, 20, nullptr},
      {"thirteen words", thirteen, 0, 20, "Usa al massimo 12 parole di 64 caratteri."},
      {"64-character word", std::string(64, 'z'), 0, 20, nullptr},
      {"65-character word", std::string(65, 'z'), 0, 20, "Usa al massimo 12 parole di 64 caratteri."},
      {"thousands of terms", [] { std::string s; for (int i = 0; i < 3000; ++i) s += "a "; return s; }(), 0, 20,
       "Usa al massimo 256 caratteri per la ricerca."},
  };
  // Several cases also fix which check answers. 257 spaces hold no word yet are refused for
  // length. 64 times "èèè " is 256 characters but 448 bytes, so it passes the length check, which
  // counts characters, and fails on its 64 words. 3000 times "a " breaks both limits and reports
  // the length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = query(db_, c.text, c.offset, c.limit, 1);
    if (c.message == nullptr) {
      EXPECT_TRUE(page.ok()) << page.error().text();
    } else {
      ASSERT_FALSE(page.ok());
      EXPECT_EQ(page.error().text(), c.message);
    }
  }
}

// The requested offset of 40 and the generation must come back unchanged even though nothing is
// looked up.
TEST_F(QueryTest, EmptyQueryGivesAnEmptyPageWithoutTouchingTheIndex) {
  ASSERT_TRUE(db_.exec("DROP TABLE search_index").ok());  // any read would now fail
  for (const char* text : {"", "  ", "?!.,", "\xcc\x81"}) {
    auto page = query(db_, text, 40, 20, 3);
    ASSERT_TRUE(page.ok()) << text;
    EXPECT_TRUE(page->items.empty());
    EXPECT_EQ(page->total, 0);
    EXPECT_EQ(page->offset, 40);
    EXPECT_EQ(page->generation, 3);
  }
}

// The loop only requires that each text is accepted; the final query then shows that NEAR, AND, OR
// and NOT match as ordinary words. The text with a NUL needs its explicit length, or it would end
// at "a".
TEST_F(QueryTest, HostileTextNeverReachesTheParserAsSyntax) {
  add("text:a", "text", "", "near and or not");
  for (const std::string& text : {std::string("\"a"), std::string("a\" OR \"b"), std::string("NEAR(a b)"),
                                 std::string("a AND"), std::string("*"), std::string("col:a"), std::string("^a"),
                                 std::string("a\0b", 3), std::string("(((")}) {
    SCOPED_TRACE(text);
    auto page = query(db_, text, 0, 20, 1);
    EXPECT_TRUE(page.ok()) << page.error().text();
  }
  EXPECT_EQ(keys("NEAR and OR not"), (std::vector<std::string>{"text:a"}));
}

TEST_F(QueryTest, BudgetStopsALongQuery) {
  // One transaction spares 3000 separate commits. The row count matters too: SQLite calls a
  // progress handler only after a number of steps, so a tiny query could finish before the first
  // call.
  ASSERT_TRUE(db_.exec("BEGIN").ok());
  for (int i = 0; i < 3000; ++i) add("text:" + std::to_string(i), "text", "", "parola comune " + std::to_string(i));
  ASSERT_TRUE(db_.exec("COMMIT").ok());
  // A negative budget has run out before the query starts, so the stop does not depend on the
  // speed of the machine.
  auto stopped = query(db_, "parola comune", 0, 50, 1, std::chrono::milliseconds(-1));
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is_sqlite());
  // The mask reduces an extended SQLite result code to its primary code.
  EXPECT_EQ(stopped.error().code() & 0xff, SQLITE_INTERRUPT);
  // The handler belonged to that query only.
  auto next = query(db_, "parola comune", 0, 50, 1);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->total, 3000);
}

// --- On an open archive ------------------------------------------------------------------------

class ArchiveSearchTest : public ::testing::Test {
 protected:
  // The hooks point at the archive inside the optional, so they are set only after emplace and
  // stay valid while opened_ is not replaced.
  void SetUp() override {
    path_ = dir_.file("quaderno.velmoranotes");
    write_snapshot_archive(path_, standard_notebook());
    auto opened = open_archive(path_);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    opened_.emplace(std::move(opened).value());
    hooks_.archive = &*opened_;
  }

  // Passes the state's own session and revision, so a refusal from here is never about a stale
  // caller.
  Result<Page> find(const std::string& text) {
    return search(opened_->db, opened_->state, hooks_.get(), opened_->state.session, opened_->state.revision, text,
                  0, 20);
  }

  // Members are destroyed in reverse order, so the archive closes before its directory object
  // goes.
  TempDir dir_;
  std::string path_;
  std::optional<OpenedArchive> opened_;
  Hooks hooks_;
};

TEST_F(ArchiveSearchTest, FindsSavedTextAndRefusesStaleCallers) {
  ASSERT_TRUE(save_patch(opened_->db, opened_->state, hooks_.get(), patch(nullptr, {lesson_b("Zanzibar lontana")}),
                         opened_->state.session, 4)
                  .ok());
  auto page = find("zanz");
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->total, 1);
  EXPECT_EQ(page->items[0].key, "text:block-b");
  EXPECT_EQ(page->items[0].lesson_id, "lesson-b");
  EXPECT_EQ(page->items[0].path, "Corso / Seconda");
  EXPECT_EQ(page->generation, 1);

  // The patch was saved with revision 4, so a caller still at 3 is refused even with the right
  // session.
  auto older = search(opened_->db, opened_->state, hooks_.get(), opened_->state.session, 3, "zanz", 0, 20);
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().text(), "Sessione ricerca obsoleta; riprova.");
}

TEST_F(ArchiveSearchTest, RebuildRestoresADamagedIndexAndKeepsACopy) {
  ASSERT_TRUE(opened_->db.exec("DELETE FROM search_checks WHERE key='text:block-b'").ok());
  // Availability is a flag in the state, so deleting the row in the file does not change it; the
  // test clears it by hand.
  opened_->state.search_available = false;
  auto refused = find("secondo");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Indice ricerca non disponibile. Ricostruisci l’indice dalla barra di ricerca.");

  // The revision is right here, so the wrong session alone must cause the refusal.
  const Status stale = rebuild_search(opened_->db, opened_->state, hooks_.get(), opened_->path, copier(nullptr),
                                      "altra", opened_->state.revision);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text(), "Sessione obsoleta");

  const Status rebuilt = rebuild_search(opened_->db, opened_->state, hooks_.get(), opened_->path, copier(nullptr),
                                        opened_->state.session, opened_->state.revision);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
  EXPECT_TRUE(opened_->state.search_available);
  // Reads the index tables themselves, since the flag alone would not prove the repair.
  EXPECT_TRUE(search::check_available(opened_->db).ok());
  auto page = find("secondo");
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(page->total, 1);
  // Counts over both rebuild calls: exactly one copy may exist.
  int copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    copies += entry.path().filename().string().find(".search-rebuild.") != std::string::npos;
  }
  EXPECT_EQ(copies, 1);
  // Saving works again.
  EXPECT_TRUE(save_patch(opened_->db, opened_->state, hooks_.get(), patch(nullptr, {}), opened_->state.session, 1).ok());
}

}  // namespace
}  // namespace velmora::incremental
