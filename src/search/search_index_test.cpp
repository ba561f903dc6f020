/*
 * Checks the index from derivation to damage reports. Entries are first derived from JSON
 * notebooks without a database, and their plain text, JSON form and digest are pinned down. The
 * database tests then build a new in-memory schema, fill it through the index functions or raw
 * SQL, alter the document or the tables, and compare what the verifying functions say. Rowids
 * serve as evidence of which rows were replaced, because an untouched row keeps its own. Groups
 * must be synchronised before they are verified, since `search_checks` starts empty.
 */
#include "search/search_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/sample_notebook.h"

namespace velmora::search {
namespace {

using archive::Connection;
using ::testing::ElementsAre;
using velmora::testing::paragraph;
using velmora::testing::rich_doc;
using velmora::testing::sample_image;
using velmora::testing::sample_notebook;
using velmora::testing::tree_node;

// An in-memory database with the snapshot family's search tables and the incremental family's
// `search_checks`. Not in defensive mode, so tests can damage the FTS shadow tables directly.
Connection search_db() {
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.ok());
  // The one `archive_meta` row has to exist beforehand, because the snapshot tests read the stored
  // digest from it.
  const std::string schema =
      std::string("CREATE TABLE archive_meta(id INTEGER PRIMARY KEY CHECK(id=1), archive_id TEXT NOT NULL,"
                  " search_digest TEXT NOT NULL DEFAULT '');\n"
                  "INSERT INTO archive_meta(id,archive_id) VALUES(1,'archive-1');\n") +
      kCreateSearchIndex + "\n" + kCreateSearchTerms + "\n" +
      "CREATE TABLE search_checks(key TEXT PRIMARY KEY,digest TEXT NOT NULL,lesson_id TEXT,kind TEXT NOT NULL,"
      "fts_rowid INTEGER NOT NULL UNIQUE);\n";
  EXPECT_TRUE(db->exec(schema).ok());
  return std::move(db).value();
}

Json notebook() { return sample_notebook(sample_image(2, 1, 10), sample_image(1, 1, 200)); }

std::string stored_digest(const Connection& db) {
  return archive::query_text(db, "SELECT search_digest FROM archive_meta").value().value_or("");
}

// The whole index is read for each lookup, and `at` throws for an absent key. Tests that expect a
// row to be gone count keys in `read` instead.
std::int64_t rowid_of(const Connection& db, const std::string& key) {
  return read(db).value().at(key).rowid;
}

TEST(SearchProject, NotebookEntriesFollowTreeAndContent) {
  auto entries = project(notebook());
  ASSERT_TRUE(entries.ok()) << entries.error().text();

  std::vector<std::string> keys;
  for (const auto& [key, entry] : *entries) keys.push_back(key);
  // The trashed folder and the lesson inside it give nothing; the canvas image is not indexed.
  EXPECT_THAT(keys, ElementsAre("bubble:bubble-1", "bubble:bubble-2", "folder:folder-top", "lesson:lesson-a",
                                "lesson:lesson-b", "text:block-1", "text:block-2", "text:block-b1"));

  const std::string a_path = "Studi / Città e caffè";
  const Entry expected[] = {
      {"folder:folder-top", std::nullopt, "folder-top", "folder", "", "Studi", "Studi", ""},
      {"lesson:lesson-a", "lesson-a", "lesson-a", "lesson", "Città e caffè", a_path, "Città e caffè", ""},
      // The inline anchor contributes no text; the paragraphs are separated by one line feed.
      {"text:block-1", "lesson-a", "block-1", "text", "Città e caffè", a_path, "Perché", "Caffè  forte\nseconda riga"},
      {"bubble:bubble-1", "lesson-a", "bubble-1", "bubble", "Città e caffè", a_path, "Nota", "È così"},
      {"bubble:bubble-2", "lesson-a", "bubble-2", "bubble", "Città e caffè", a_path, "", ""},
      {"text:block-b1", "lesson-b", "block-b1", "text", "Écoles", "Studi / Écoles", "Über", "Straße\nuno\n\ndue"},
  };
  // Six of the eight entries are compared member by member; `lesson:lesson-b` and `text:block-2`
  // are covered by the key list alone. An untitled bubble without text still gets an entry.
  for (const Entry& entry : expected) {
    SCOPED_TRACE(entry.key);
    EXPECT_EQ(entries->at(entry.key), entry);
  }
}

TEST(SearchProject, LessonWithoutNavigationAndMissingTitles) {
  // Without `navigation` there is no tree to walk, so the lesson counts as visible and its path is
  // its title alone. The spaces around "testo" and the line feed after its paragraph must both be
  // trimmed from the body.
  Json lesson = velmora::testing::lesson("solo", "Sola",
                                         Json::array({velmora::testing::text_block(
                                             "b", "", rich_doc(Json::array({paragraph("  testo  ")})))}),
                                         Json::object());
  lesson["blocks"][0].erase("title");
  lesson["bubbles"]["n"] = velmora::testing::bubble("n", nullptr, rich_doc(Json::array({paragraph("nota")})));
  auto entries = project(lesson);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 3u);
  EXPECT_EQ(entries->at("lesson:solo").path, "Sola");
  EXPECT_EQ(entries->at("text:b").title, "");
  EXPECT_EQ(entries->at("text:b").body, "testo");
  EXPECT_EQ(entries->at("bubble:n").title, "");
}

TEST(SearchProject, RefusesLessonsMissingMembers) {
  const Json base = velmora::testing::lesson("l", "T", Json::array(), Json::object());
  const struct {
    const char* member;
    Json value;
    const char* message;
  } cases[] = {
      {"id", nullptr, "ID lezione ricerca assente"},
      {"title", 7, "Titolo ricerca assente"},
      {"blocks", Json::object(), "Blocchi ricerca assenti"},
      {"bubbles", Json::array(), "Bollicine ricerca assenti"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps just one member wrong at a time. The type counts as well as
    // the presence: blocks given as an object are refused, and so are bubbles given as an array.
    Json lesson = base;
    lesson[c.member] = c.value;
    auto entries = project(lesson);
    ASSERT_FALSE(entries.ok()) << c.member;
    EXPECT_EQ(entries.error().text(), c.message);
  }
}

TEST(SearchProject, LongPathsAreCutNearTheObject) {
  // Six nested folders of 100-byte titles: after three titles the budget of 280 bytes is spent.
  Json nodes = Json::array();
  Json parent = nullptr;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "f" + std::to_string(i);
    nodes.push_back(tree_node(id, "folder", std::string(100, static_cast<char>('a' + i)), parent, 0));
    parent = id;
  }
  nodes.push_back(tree_node("deep", "lesson", "Fondo", parent, 0));
  Json lesson = velmora::testing::lesson("deep", "Fondo", Json::array(), Json::object());
  lesson["navigation"] = {{"nodes", nodes}, {"documents", Json::object()}};

  auto entries = project(lesson);
  ASSERT_TRUE(entries.ok());
  // The path is built from the object upwards. With "f" and "e" taken, 200 bytes of folder titles
  // still leave room, so "d" is added whole and passes 280; the three folders above it are
  // replaced by the leading mark. The cut falls between titles, so a path may be longer than the
  // budget.
  EXPECT_EQ(entries->at("lesson:deep").path,
            "… / " + std::string(100, 'd') + " / " + std::string(100, 'e') + " / " + std::string(100, 'f') + " / Fondo");
  // The top folder has no parent: nothing to cut.
  EXPECT_EQ(entries->at("folder:f0").path, std::string(100, 'a'));
  // Three titles spend the budget here too, but f0 is the end of the chain, so no mark is added:
  // it stands for omitted parents, not for length.
  EXPECT_EQ(entries->at("folder:f2").path,
            std::string(100, 'a') + " / " + std::string(100, 'b') + " / " + std::string(100, 'c'));
}

TEST(SearchProject, CyclicParentsAreNotVisible) {
  Json lesson = velmora::testing::lesson("l", "T", Json::array(), Json::object());
  // x names y as its parent and y names x, so climbing from either never arrives at a top node.
  // Deriving has to end all the same and leave both folders out, while the lesson beside them
  // keeps its entry.
  lesson["navigation"] = {
      {"nodes", Json::array({tree_node("x", "folder", "X", "y", 0), tree_node("y", "folder", "Y", "x", 0),
                             tree_node("l", "lesson", "T", nullptr, 0)})},
      {"documents", Json::object()}};
  auto entries = project(lesson);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->count("folder:x"), 0u);
  EXPECT_EQ(entries->count("folder:y"), 0u);
  EXPECT_EQ(entries->count("lesson:l"), 1u);
}

TEST(SearchText, PlainTextOfRichText) {
  const Json text_a{{"type", "text"}, {"text", "a"}};
  const struct {
    Json node;
    std::string text;
  } cases[] = {
      {rich_doc(Json::array({paragraph("a"), paragraph("b")})), "a\nb\n"},
      {Json{{"type", "paragraph"}, {"content", Json::array({text_a, Json{{"type", "hardBreak"}}, text_a})}}, "a\na\n"},
      {Json{{"type", "blockquote"}, {"content", Json::array({paragraph("q")})}}, "q\n\n"},
      {Json{{"type", "codeBlock"}, {"content", Json::array({text_a})}}, "a\n"},
      {Json{{"type", "horizontalRule"}}, ""},
      {velmora::testing::managed_image(std::string(64, 'a'), 100), ""},
  };
  // `text` leaves the closing feeds in place; trimming happens in `project`. Containers add their
  // feed to those of their content, so a quote around the paragraph "q" gives "q", the paragraph's
  // feed, then the quote's. A rule or an image adds nothing.
  for (const auto& c : cases) {
    std::string out;
    text(c.node, out);
    EXPECT_EQ(out, c.text) << c.node.dump();
  }
}

TEST(SearchProject, BodiesAreTrimmedOfUnicodeWhiteSpace) {
  // The cases are chosen so that trimming by single bytes would fail. No-break space is c2 a0 and
  // "à" is c3 a0, sharing the last byte; the em space e2 80 83 and the zero-width space e2 80 8b
  // share the first two. Whole code points have to be compared.
  const struct {
    std::string text;
    std::string body;
  } cases[] = {
      {"\xc2\xa0 parola\xe3\x80\x80", "parola"},                 // no-break space, ideographic space
      {"\xe2\x80\x83mezzo\xe2\x80\x83spazio\xe2\x80\xa8", "mezzo\xe2\x80\x83spazio"},  // inner space stays
      {"\xc3\xa0", "\xc3\xa0"},                                   // "à" ends in 0xa0 but is no space
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},                           // zero-width space is not white space
  };
  for (const auto& c : cases) {
    Json lesson = velmora::testing::lesson(
        "l", "T", Json::array({velmora::testing::text_block("b", "", rich_doc(Json::array({paragraph(c.text)})))}),
        Json::object());
    auto entries = project(lesson);
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(entries->at("text:b").body, c.body);
  }
}

TEST(SearchEntry, JsonFormAndDigest) {
  // Member order and escaping are fixed because the digest is taken over these bytes: digests
  // already stored in `search_checks` would no longer match if the form changed. An absent lesson
  // is written as null, and accented letters stay as UTF-8.
  const Entry folder{"folder:f", std::nullopt, "f", "folder", "", "A \"B\"", "A \"B\"", ""};
  EXPECT_EQ(entry_json(folder),
            R"({"key":"folder:f","lessonId":null,"nodeId":"f","kind":"folder","lessonTitle":"","path":"A \"B\"",)"
            R"("title":"A \"B\"","body":""})");
  const Entry text{"text:b", "l", "b", "text", "Città", "Città", "", "riga\nriga"};
  EXPECT_EQ(entry_json(text),
            "{\"key\":\"text:b\",\"lessonId\":\"l\",\"nodeId\":\"b\",\"kind\":\"text\",\"lessonTitle\":\"Città\","
            "\"path\":\"Città\",\"title\":\"\",\"body\":\"riga\\nriga\"}");
  // SHA-256 of the JSON form above, as hexadecimal text.
  EXPECT_EQ(entry_digest(text), "dad80fd05fdbedb749cc10f55496b84d1043a8eebe07a09a4c9839a89594c807");
}

TEST(SearchSnapshot, SynchronizeThenVerify) {
  Connection db = search_db();
  const Json document = notebook();
  ASSERT_TRUE(synchronize(db, document).ok());
  const std::string first_digest = stored_digest(db);
  EXPECT_TRUE(is_content_hash(first_digest));
  ASSERT_TRUE(verify(db, document).ok());

  auto rows = read(db);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 8u);
  EXPECT_EQ(rows->at("folder:folder-top").entry.lesson_id, std::nullopt);

  // Diacritics are removed by the tokenizer: "perche" finds "Perché", "citta" finds "Città".
  auto hits = archive::query_int(db, "SELECT count(*) FROM search_index WHERE search_index MATCH 'perche'");
  EXPECT_EQ(hits.value(), 1);
  hits = archive::query_int(db, "SELECT count(*) FROM search_index WHERE search_index MATCH 'strasse OR straße'");
  EXPECT_EQ(hits.value(), 1);

  // A second run with the same document touches nothing.
  const std::int64_t block_row = rowid_of(db, "text:block-1");
  const std::int64_t bubble_row = rowid_of(db, "bubble:bubble-1");
  ASSERT_TRUE(synchronize(db, document).ok());
  EXPECT_EQ(rowid_of(db, "text:block-1"), block_row);
  EXPECT_EQ(stored_digest(db), first_digest);

  // One changed block: only its row is replaced, and the digest follows.
  Json changed = document;
  changed["blocks"][0]["content"] = rich_doc(Json::array({paragraph("Nuovo testo")}));
  ASSERT_TRUE(synchronize(db, changed).ok());
  EXPECT_NE(rowid_of(db, "text:block-1"), block_row);
  EXPECT_EQ(rowid_of(db, "bubble:bubble-1"), bubble_row);
  EXPECT_NE(stored_digest(db), first_digest);
  EXPECT_TRUE(verify(db, changed).ok());
  EXPECT_EQ(verify(db, document).error().text(), "Indice ricerca non coerente con i documenti. Ricostruisci l’indice.");

  // Trashing the folder removes its folder entry and the entries of both lessons below it.
  Json trashed = changed;
  for (Json& node : trashed["navigation"]["nodes"]) {
    // Both lessons sit directly under the folder, so marking it and its children empties the
    // notebook. An index without rows is a valid state and has to verify.
    if (node["id"] == "folder-top" || node["parentId"] == "folder-top") node["deletedAt"] = "2026-03-01T00:00:00.000Z";
  }
  ASSERT_TRUE(synchronize(db, trashed).ok());
  EXPECT_EQ(read(db)->size(), 0u);
  EXPECT_TRUE(verify(db, trashed).ok());
}

TEST(SearchSnapshot, VerifyDetectsTamperedIndex) {
  // The order of the checks shows in the messages. A duplicate key fails while reading, differing
  // entries are reported next, and the digest is judged last: a changed row alters the digest too,
  // yet it gives the message about the documents.
  const Json document = notebook();
  const char* const not_coherent = "Indice ricerca non coerente con i documenti. Ricostruisci l’indice.";
  const char* const damaged = "Indice FTS danneggiato. Ricostruisci l’indice.";
  const struct {
    const char* name;
    const char* sql;
    const char* message;
  } cases[] = {
      {"changed row", "UPDATE search_index SET body='Caffè debole' WHERE key='text:block-1'", not_coherent},
      {"extra row", "INSERT INTO search_index(key,lesson_id,node_id,kind,lesson_title,path,title,body) "
                    "VALUES('text:x','lesson-a','x','text','','','','')",
       not_coherent},
      {"missing row", "DELETE FROM search_index WHERE key='bubble:bubble-2'", not_coherent},
      {"duplicate key", "INSERT INTO search_index(key,lesson_id,node_id,kind,lesson_title,path,title,body) "
                        "SELECT key,lesson_id,node_id,kind,lesson_title,path,title,body FROM search_index "
                        "WHERE key='lesson:lesson-a'",
       "Identità indice ricerca duplicata"},
      {"stored digest", "UPDATE archive_meta SET search_digest=''", damaged},
      // An indexed word changed while the stored text was put back: only the digest can tell.
      {"indexed word",
       "UPDATE search_index SET body='Caffè debole\nseconda riga' WHERE key='text:block-1';"
       "UPDATE search_index_content SET c7='Caffè  forte\nseconda riga' WHERE c0='text:block-1'",
       damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection db = search_db();
    ASSERT_TRUE(synchronize(db, document).ok());
    // In the last case the first statement indexes "debole", then the second puts the old body
    // back in the shadow table alone. There c0 to c7 are the eight columns in order, so c7 is the
    // body. Rows read back look right while the tokens still say "debole".
    ASSERT_TRUE(db.exec(c.sql).ok());
    auto status = verify(db, document);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.message);
    // A rebuild always brings the index back.
    ASSERT_TRUE(rebuild(db, document).ok());
    EXPECT_TRUE(verify(db, document).ok());
  }
}

TEST(SearchSnapshot, RebuildRecreatesMissingTables) {
  Connection db = search_db();
  // `rebuild` begins by dropping both tables, so it has to accept that they are already gone.
  // `archive_meta` stays, as the new digest is stored there.
  ASSERT_TRUE(db.exec("DROP TABLE search_terms; DROP TABLE search_index;").ok());
  const Json document = notebook();
  ASSERT_TRUE(rebuild(db, document).ok());
  EXPECT_EQ(read(db)->size(), 8u);
  EXPECT_EQ(stored_digest(db), digest(db).value());
}

TEST(SearchSnapshot, DigestFollowsTokenPositions) {
  Connection db = search_db();
  Json document = velmora::testing::lesson(
      "l", "T", Json::array({velmora::testing::text_block("b", "", rich_doc(Json::array({paragraph("uno due")})))}),
      Json::object());
  ASSERT_TRUE(synchronize(db, document).ok());
  const std::string before = digest(db).value();
  // The words are the same and only their offsets change: "uno" moves from 0 to 1 and "due" from 1
  // to 0. A digest over terms alone would miss it.
  document["blocks"][0]["content"] = rich_doc(Json::array({paragraph("due uno")}));
  ASSERT_TRUE(synchronize(db, document).ok());
  EXPECT_NE(digest(db).value(), before);
  document["blocks"][0]["content"] = rich_doc(Json::array({paragraph("uno due")}));
  // The rowid is part of the digest, so the equality below holds only because the block comes back
  // under its first rowid, unlike block-1 in the earlier test, whose replacement got another.
  ASSERT_TRUE(synchronize(db, document).ok());
  // The same tokens at the same positions in the same row give the first digest again.
  EXPECT_EQ(digest(db).value(), before);
  EXPECT_EQ(stored_digest(db), digest(db).value());
}

TEST(SearchSnapshot, DigestFormatIsFixed) {
  // One token "a" in the title of row 7: length and bytes of the term, of the column name, then
  // the row and the position, each number as 8 little-endian bytes.
  Connection db = search_db();
  // Raw SQL is used to choose the rowid. The key, ids and kind hold text as well, but the expected
  // digest has one token, so those columns must not be indexed, and "A" must be folded to "a".
  ASSERT_TRUE(db.exec("INSERT INTO search_index(rowid,key,lesson_id,node_id,kind,lesson_title,path,title,body) "
                      "VALUES(7,'lesson:l','l','l','lesson','','','A','')")
                  .ok());
  // Writes the low byte first by shifting, so the result is the same on any host: 7 becomes 07
  // followed by seven zero bytes.
  const auto le64 = [](std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  // The hashed row is 8 + 1 + 8 + 5 + 8 + 8 = 38 bytes. The lengths keep a term and a column name
  // from running into each other; the last number is position 0, the first token of the title.
  EXPECT_EQ(digest(db).value(), sha256_hex(le64(1) + "a" + le64(5) + "title" + le64(7) + le64(0)));
}

// --- Incremental groups ---

Entries group_of(const Entries& all, const std::optional<std::string>& lesson) {
  Entries group;
  for (const auto& [key, entry] : all) {
    // Comparing optionals makes an absent lesson match just the entries without one, which is the
    // folder group.
    if (entry.lesson_id == lesson) group.emplace(key, entry);
  }
  return group;
}

TEST(SearchGroups, SyncAndVerifyGroups) {
  Connection db = search_db();
  const Entries all = project(notebook()).value();
  const std::optional<std::string> lessons[] = {"lesson-a", "lesson-b", std::nullopt};
  // The three groups are written before the first is verified, so a sync that disturbed a
  // neighbouring group would show. They hold 5, 2 and 1 entries, 8 in total.
  for (const auto& lesson : lessons) ASSERT_TRUE(sync_search_group(db, group_of(all, lesson), lesson).ok());
  for (const auto& lesson : lessons) EXPECT_TRUE(verify_search_group(db, group_of(all, lesson), lesson).ok());
  EXPECT_TRUE(verify_search_manifest(db).ok());
  EXPECT_TRUE(check_available(db).ok());
  EXPECT_EQ(archive::query_int(db, "SELECT count(*) FROM search_checks").value(), 8);
  // Groups read through `search_checks` keep to their own rows.
  EXPECT_EQ(read_scope(db, std::nullopt)->size(), 1u);
  EXPECT_EQ(read_scope(db, std::string("lesson-b"))->size(), 2u);

  // A changed lesson group: the changed row moves past the largest rowid, the others stay.
  Entries lesson_b = group_of(all, "lesson-b");
  const std::int64_t max_before = archive::query_int(db, "SELECT max(fts_rowid) FROM search_checks").value().value();
  const std::int64_t title_row = rowid_of(db, "lesson:lesson-b");
  lesson_b.at("text:block-b1").body = "cambiato";
  // `expected` stands for the whole group, so an entry left out of it is a deletion: the title row
  // and its check both have to go.
  lesson_b.erase("lesson:lesson-b");
  ASSERT_TRUE(sync_search_group(db, lesson_b, "lesson-b").ok());
  EXPECT_EQ(rowid_of(db, "text:block-b1"), max_before + 1);
  EXPECT_EQ(read(db)->count("lesson:lesson-b"), 0u);
  EXPECT_EQ(archive::query_int(db, "SELECT count(*) FROM search_checks WHERE key='lesson:lesson-b'").value(), 0);
  EXPECT_NE(title_row, max_before + 1);
  EXPECT_TRUE(verify_search_group(db, lesson_b, "lesson-b").ok());
  EXPECT_EQ(verify_search_group(db, group_of(all, "lesson-b"), "lesson-b").error().text(),
            "Indice FTS non coerente con fonti; ricostruisci indice");
  EXPECT_TRUE(check_available(db).ok());
}

TEST(SearchGroups, DamageIsDetected) {
  const Entries all = project(notebook()).value();
  // `verify_search_group` compares with the sources first and the stored digests second, so
  // altered text gives the first message and an altered digest the other. A check without a row,
  // or a row without a check, gets past both the group and the manifest check; only
  // `check_available`, which compares the two sets of keys, refuses it.
  const struct {
    const char* name;
    const char* sql;
    const char* group_message;   // verify_search_group of lesson-a, nullptr when it still passes
    bool manifest_ok;
    bool available;
  } cases[] = {
      {"stored digest", "UPDATE search_checks SET digest='00' WHERE key='text:block-1'", "Digest FTS non coerente", false,
       false},
      {"index row text", "UPDATE search_index SET title='altro' WHERE key='bubble:bubble-1'",
       "Indice FTS non coerente con fonti; ricostruisci indice", false, false},
      {"check without row", "INSERT INTO search_checks VALUES('text:ghost','00','lesson-a','text',999)", nullptr, true,
       false},
      {"row without check",
       "INSERT INTO search_index(key,lesson_id,node_id,kind,lesson_title,path,title,body) "
       "VALUES('text:stray','lesson-a','stray','text','','','','')",
       nullptr, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection db = search_db();
    for (const std::optional<std::string>& lesson : {std::optional<std::string>("lesson-a"),
                                                    std::optional<std::string>("lesson-b"),
                                                    std::optional<std::string>()}) {
      ASSERT_TRUE(sync_search_group(db, group_of(all, lesson), lesson).ok());
    }
    ASSERT_TRUE(db.exec(c.sql).ok());
    auto group = verify_search_group(db, group_of(all, "lesson-a"), "lesson-a");
    if (c.group_message == nullptr) {
      EXPECT_TRUE(group.ok());
    } else {
      ASSERT_FALSE(group.ok());
      EXPECT_EQ(group.error().text(), c.group_message);
    }
    auto manifest = verify_search_manifest(db);
    EXPECT_EQ(manifest.ok(), c.manifest_ok);
    if (!manifest.ok()) {
      EXPECT_EQ(manifest.error().text(), "Manifest indice FTS non valido");
    }
    EXPECT_EQ(check_available(db).ok(), c.available);
  }
}

}  // namespace
}  // namespace velmora::search

namespace velmora::search {
namespace {

TEST(SearchIndexIntegrityRow, ToleratesOnlyReportsOnTheSearchIndex) {
  struct Case {
    const char* row;
    bool tolerated;
  };
  // The table name has to match as a whole: `search_index_data` begins with the same letters and
  // is still refused, as are other tables. "ok" is what SQLite returns for a healthy database;
  // being no report on the index, it gives false as well.
  const Case cases[] = {
      {"fts5: corruption found reading blocks from table \"search_index\"", true},
      {"malformed inverted index for FTS5 table main.search_index", true},
      {"malformed inverted index for FTS5 table main.search_index_data", false},
      {"malformed inverted index for FTS5 table main.other", false},
      {"fts5: corruption in table \"other\"", false},
      {"row 3 missing from index sqlite_autoindex_blocks_1", false},
      {"ok", false},
  };
  for (const auto& c : cases) EXPECT_EQ(search_index_integrity_row(c.row), c.tolerated) << c.row;
}

}  // namespace
}  // namespace velmora::search
