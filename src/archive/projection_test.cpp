/*
 * Checks that a notebook document turned into database rows, stored and read back stays the same,
 * and that bad input is refused without changing what is stored. The Project tests need no
 * database and compare rows computed in memory. The tests of stored rows each open a fresh
 * in-memory archive; those that write the notebook store the two sample images first, because
 * reference rows point at them, and some then damage rows with direct SQL. Error texts are part of
 * what is checked, so rewording a message breaks a test here.
 */
#include "archive/projection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/schema.h"
#include "fixtures/sample_notebook.h"
#include "search/search_index.h"

namespace velmora::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using velmora::testing::paragraph;
using velmora::testing::rich_doc;
using velmora::testing::SampleImage;

const SampleImage& first_image() {
  static const SampleImage image = velmora::testing::sample_image(2, 1, 10);
  return image;
}
const SampleImage& second_image() {
  static const SampleImage image = velmora::testing::sample_image(1, 1, 200);
  return image;
}

Json notebook() { return velmora::testing::sample_notebook(first_image(), second_image()); }

// An in-memory archive at `version` built with the format's own statements. Foreign keys are on
// as in every archive connection, so the anchor and tree triggers and references act.
Connection archive_db(int version = 4) {
  auto opened = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(opened.ok());
  Connection db = std::move(opened).value();
  // SQLite ignores this setting inside a transaction, so it must come before create_version1,
  // which begins one.
  EXPECT_TRUE(db.exec("PRAGMA foreign_keys=ON;").ok());
  EXPECT_TRUE(create_version1(db).ok());
  if (version == 4) {
    EXPECT_TRUE(migrate(db).ok());
  } else if (version == 2) {
    // The step records version 2 in schema_migrations but leaves user_version alone, so it is set
    // here by hand. A version other than 2 or 4 leaves the archive at 1.
    EXPECT_TRUE(db.exec(std::string(kVersion2Step) + "PRAGMA user_version=2;").ok());
  }
  return db;
}

void store_images(const Connection& db) {
  for (const SampleImage* image : {&first_image(), &second_image()}) {
    auto meta = insert_blob(db, image->bytes);
    ASSERT_TRUE(meta.ok()) << meta.error().text();
  }
}

// Runs write_document in its own transaction, committing only on success.
Status write_committed(const Connection& db, const Json& document) {
  // When write_document fails, the early return leaves tx uncommitted and its destructor rolls
  // back. That is what lets the refusal tests expect the earlier notebook to be intact.
  VL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(db, /*immediate=*/true));
  VL_RETURN_IF_ERROR(write_document(db, canonical_json(document)));
  return tx.commit();
}

std::int64_t count(const Connection& db, const std::string& table) {
  return query_int(db, "SELECT count(*) FROM " + table).value().value_or(-1);
}

TEST(Project, SampleNotebook) {
  auto projected = project(notebook());
  ASSERT_TRUE(projected.ok()) << projected.error().text();
  const Projection& p = *projected;
  const std::string& h1 = first_image().hash;
  const std::string& h2 = second_image().hash;

  // Every lesson is mirrored, the trashed one too: the mirror is the document, not a view of it.
  EXPECT_THAT(p.lessons, ElementsAre(Pair("lesson-a", "Città e caffè"), Pair("lesson-b", "Écoles"),
                                     Pair("lesson-c", "Cestinata")));

  // Blocks are visited in order of id, in which digits come before letters: block-2, then
  // block-b1, and image-1 last. Text blocks and images share this one map and are told apart by
  // kind.
  std::vector<std::string> block_kinds;
  for (const auto& [id, block] : p.blocks) block_kinds.push_back(id + "=" + block.lesson_id + "/" + block.kind);
  EXPECT_THAT(block_kinds, ElementsAre("block-1=lesson-a/text", "block-2=lesson-a/text", "block-b1=lesson-b/text",
                                       "block-c1=lesson-c/text", "image-1=lesson-a/image"));
  EXPECT_EQ(p.blocks.at("block-1").payload, canonical_json(notebook()["blocks"][0]));
  EXPECT_EQ(p.blocks.at("image-1").payload, canonical_json(notebook()["images"][0]));
  EXPECT_EQ(p.bubbles.at("bubble-2").payload, canonical_json(notebook()["bubbles"]["bubble-2"]));
  EXPECT_EQ(p.bubbles.at("bubble-1").lesson_id, "lesson-a");

  // Inline anchors carry no coordinates, image anchors carry both. The y of 1.0 is the upper end
  // of the range 0 to 1 which the anchors table accepts.
  EXPECT_THAT(p.anchors,
              ElementsAre(Pair("anchor-1", AnchorRow{"block-1", "bubble-1", "inline", std::nullopt, std::nullopt}),
                          Pair("anchor-2", AnchorRow{"block-2", "bubble-1", "inline", std::nullopt, std::nullopt}),
                          Pair("point-1", AnchorRow{"image-1", "bubble-2", "image", 0.25, 1.0})));

  // One reference per owner and distinct hash: the snapshot images count for their blocks, and
  // images shown twice by one owner count once.
  const AssetRefRow block1{"block-1", std::nullopt}, block2{"block-2", std::nullopt};
  const AssetRefRow image1{"image-1", std::nullopt}, bubble1{std::nullopt, "bubble-1"};
  // The owner text is the kind, a colon and the id, and just one of the two id columns is filled,
  // as the CHECK on asset_refs demands. The row of block-1 therefore has block_id block-1 and no
  // bubble_id.
  EXPECT_THAT(p.asset_refs, ElementsAre(Pair(AssetRefKey{"block:block-1", h2}, block1),
                                        Pair(AssetRefKey{"block:block-2", h2}, block2),
                                        Pair(AssetRefKey{"block:image-1", h1}, image1),
                                        Pair(AssetRefKey{"bubble:bubble-1", h1}, bubble1)));

  ASSERT_EQ(p.tree_nodes.size(), 5u);
  const TreeNodeRow& lesson_c = p.tree_nodes.at("lesson-c");
  EXPECT_EQ(lesson_c.parent_id, "folder-old");
  EXPECT_EQ(lesson_c.lesson_id, "lesson-c");
  EXPECT_EQ(lesson_c.deleted_at, "2026-02-01T10:00:00.000Z");
  EXPECT_EQ(lesson_c.order, 0);
  const TreeNodeRow& top = p.tree_nodes.at("folder-top");
  EXPECT_EQ(top.parent_id, std::nullopt);
  EXPECT_EQ(top.lesson_id, std::nullopt);
  EXPECT_TRUE(top.expanded);
  EXPECT_EQ(top.created_at, "2026-01-01T08:00:00.000Z");
  EXPECT_EQ(p.tree_nodes.at("folder-old").order, 1);
}

TEST(Project, DocumentWithoutNavigationGetsOneNode) {
  // A bare lesson has no tree of its own, so projection supplies a root node whose lesson_id
  // equals its id, as the tree_nodes CHECK asks. The fixed 1970 time makes two projections of one
  // document equal; the clock would make the stored rows differ from a later projection.
  Json lesson = velmora::testing::lesson(
      "solo", "Sola", Json::array({velmora::testing::text_block("b", "", rich_doc(Json::array({paragraph("x")})))}),
      Json::object());
  auto projected = project(lesson);
  ASSERT_TRUE(projected.ok());
  EXPECT_THAT(projected->tree_nodes,
              ElementsAre(Pair("solo", TreeNodeRow{std::nullopt, "lesson", "Sola", 0, "1970-01-01T00:00:00.000Z",
                                                   "1970-01-01T00:00:00.000Z", false, std::nullopt, "solo"})));
}

TEST(Project, LessonsMissingMembersAreRefused) {
  // Each case replaces one member of this lesson. The values are of the wrong JSON type rather
  // than absent: a number for the id, null for the title, and object and array swapped for blocks
  // and bubbles.
  const Json base = velmora::testing::lesson("l", "T", Json::array(), Json::object());
  const struct {
    const char* member;
    Json value;
    const char* message;
  } cases[] = {
      {"id", 5, "ID lezione assente"},
      {"title", nullptr, "Titolo assente"},
      {"blocks", Json::object(), "Blocchi assenti"},
      {"bubbles", Json::array(), "Bollicine assenti"},
  };
  for (const auto& c : cases) {
    Json lesson = base;
    lesson[c.member] = c.value;
    auto projected = project_lesson(lesson);
    ASSERT_FALSE(projected.ok()) << c.member;
    EXPECT_EQ(projected.error().text(), c.message);
  }
}

TEST(Project, InlineAnchorsComeOnlyFromBlockContent) {
  // An anchor kept inside another anchor's snapshot is a copy, not an anchor of this block.
  const Json copied{{"type", "inlineAnchor"}, {"attrs", {{"id", "copied"}, {"bubbleId", "b2"}}}};
  // The paragraph holds the anchor live, whose snapshot holds a second rich document with the
  // anchor copied. Following the snapshot would produce two rows, and the copied one would claim
  // this block as its source.
  const Json node = rich_doc(Json::array({Json{
      {"type", "paragraph"},
      {"content",
       Json::array({Json{{"type", "inlineAnchor"},
                         {"attrs", {{"id", "live"},
                                    {"bubbleId", "b1"},
                                    {"snapshot", {{"title", "t"}, {"content", rich_doc(Json::array({Json{
                                                                                  {"type", "paragraph"},
                                                                                  {"content", Json::array({copied})}}}))}}}}}}})}}}));
  Projection p;
  inline_anchors(node, "block", p);
  EXPECT_THAT(p.anchors, ElementsAre(Pair("live", AnchorRow{"block", "b1", "inline", std::nullopt, std::nullopt})));
}

TEST(Project, HashesReachIntoSnapshots) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  // Four places for an image: at the top level, inside a blockquote, inside an anchor's snapshot,
  // and one whose assetId is the number 7. The last has no text hash and must be passed over
  // without an error.
  const Json node = rich_doc(Json::array(
      {velmora::testing::managed_image(a, 100),
       Json{{"type", "blockquote"}, {"content", Json::array({velmora::testing::managed_image(b, 100)})}},
       Json{{"type", "paragraph"},
            {"content", Json::array({Json{{"type", "inlineAnchor"},
                                          {"attrs",
                                           {{"id", "x"},
                                            {"bubbleId", "y"},
                                            {"snapshot",
                                             {{"title", ""},
                                              {"content", rich_doc(Json::array({velmora::testing::managed_image(
                                                              c, 100)}))}}}}}}})}},
       Json{{"type", "managedImage"}, {"attrs", {{"assetId", 7}}}}}));
  std::set<std::string> found;
  // Unlike inline_anchors, this walk does enter snapshots: an image seen only in a snapshot still
  // has to be stored, so its owner needs a reference to it.
  hashes(node, found);
  EXPECT_THAT(found, ElementsAre(a, b, c));
}

TEST(WriteDocument, TablesMirrorTheDocument) {
  Connection db = archive_db();
  // asset_refs.hash refers to assets(hash) and that key is checked at once, so the images go in
  // before the document.
  store_images(db);
  const Json document = notebook();
  const Status written = write_committed(db, document);
  ASSERT_TRUE(written.ok()) << written.error().text();

  auto stored = read_projection(db);
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(*stored, project(document).value());
  EXPECT_EQ(query_text(db, "SELECT raw FROM workspace WHERE id=1").value(), canonical_json(document));
  EXPECT_EQ(query_text(db, "SELECT archive_id FROM archive_meta WHERE id=1").value(), "archive-1");
  // The search index follows in the same transaction.
  EXPECT_TRUE(search::verify(db, document).ok());
  EXPECT_EQ(count(db, "search_index"), 8);
}

TEST(WriteDocument, ReplacesThePreviousProjectionCompletely) {
  Connection db = archive_db();
  store_images(db);
  ASSERT_TRUE(write_committed(db, notebook()).ok());

  // A notebook with only lesson-a, no canvas image and a new bubble: every row of the others goes.
  Json smaller = velmora::testing::lesson(
      "lesson-a", "Città e caffè",
      Json::array({velmora::testing::text_block("block-9", "Nuovo", rich_doc(Json::array({paragraph("solo")})))}),
      Json{{"bubble-9", velmora::testing::bubble("bubble-9", "Altra", rich_doc(Json::array({paragraph("n")})))}});
  // The archive already holds the identity archive-1. Without this line the write would be refused
  // for having no identity, and the replacement would go untested.
  smaller["archiveId"] = "archive-1";
  const Status written = write_committed(db, smaller);
  ASSERT_TRUE(written.ok()) << written.error().text();

  EXPECT_EQ(read_projection(db).value(), project(smaller).value());
  EXPECT_EQ(count(db, "lessons"), 1);
  EXPECT_EQ(count(db, "tree_nodes"), 1);
  EXPECT_EQ(count(db, "anchors"), 0);
  EXPECT_EQ(count(db, "asset_refs"), 0);
  EXPECT_TRUE(search::verify(db, smaller).ok());
  // Images are never deleted with the references to them.
  EXPECT_EQ(count(db, "assets"), 2);
}

TEST(WriteDocument, RefusalsLeaveTheStoredNotebook) {
  const Json good = notebook();
  Json no_identity = good;
  no_identity.erase("archiveId");
  Json other_archive = good;
  other_archive["archiveId"] = "archive-2";
  Json missing_image = good;
  // 63 zeros and a 1 make 64 valid digits, so the hash is well formed and only the absence of its
  // row can refuse it.
  missing_image["images"][0]["assetId"] = std::string(63, '0') + "1";
  // A real image that is never inserted. It is put in the asset list only, with no block or bubble
  // showing it, so no foreign key notices and check_catalog has to.
  const SampleImage never_stored = velmora::testing::sample_image(3, 1, 50);
  Json missing_listed = good;
  missing_listed["assets"][never_stored.hash] = velmora::testing::asset_entry(never_stored);
  Json wrong_catalog = good;
  wrong_catalog["assets"][first_image().hash]["width"] = 3;
  // The identity is checked before the catalog: a foreign document never reaches the image rows.
  Json other_with_bad_catalog = wrong_catalog;
  other_with_bad_catalog["archiveId"] = "archive-2";
  Json invalid = good;
  invalid["blocks"] = Json::array();

  const struct {
    const char* name;
    Json document;
    std::string message;
  } cases[] = {
      {"no identity", no_identity, "Identità archivio assente: salva il documento prima di migrare"},
      {"other archive", other_archive, "Identità archivio differente: scrittura rifiutata"},
      {"other archive, bad catalog", other_with_bad_catalog, "Identità archivio differente: scrittura rifiutata"},
      // The reference row itself is refused by the database before the catalog is looked at.
      {"referenced image without row", missing_image, "FOREIGN KEY constraint failed"},
      {"listed image without row", missing_listed,
       "BLOB " + never_stored.hash + " mancante o corrotto; riferimento conservato"},
      {"catalog disagrees", wrong_catalog, "Metadati BLOB " + first_image().hash + " incoerenti"},
      {"not a valid document", invalid, "Archivio non valido: numero blocchi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection db = archive_db();
    store_images(db);
    ASSERT_TRUE(write_committed(db, good).ok());
    const Status refused = write_committed(db, c.document);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), c.message);
    // Rows, raw text and search index are checked separately, because a refusal could come after
    // some of them were already replaced inside the transaction.
    EXPECT_EQ(read_projection(db).value(), project(good).value());
    EXPECT_EQ(query_text(db, "SELECT raw FROM workspace").value(), canonical_json(good));
    EXPECT_TRUE(search::verify(db, good).ok());
  }
}

TEST(WriteDocument, TriggersRefuseWhatTheDocumentRulesCannotSee) {
  // A tree whose parent is a lesson reaches the database only if validation is bypassed; the
  // trigger still refuses it. Here the rows are written directly, as a damaged caller would.
  Connection db = archive_db();
  ASSERT_TRUE(db.exec("INSERT INTO lessons VALUES('l','L');"
                      "INSERT INTO tree_nodes VALUES('l',NULL,'lesson','L',0,'t','t',0,NULL,'l');")
                  .ok());
  // This row meets the column checks and its parent exists, so CHECK and foreign key both let it
  // through and the trigger is the one rule left to stop it.
  const Status refused = db.exec("INSERT INTO tree_nodes VALUES('f','l','folder','F',0,'t','t',0,NULL,NULL);");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("Genitore non cartella"));
}

TEST(ReadProjection, VersionTwoHasNoTree) {
  Connection db = archive_db(2);
  store_images(db);
  // At version 2 there is neither tree_nodes nor a search index, so this also shows that
  // write_document copes with an archive that has not been migrated.
  ASSERT_TRUE(write_committed(db, notebook()).ok());
  Projection expected = project(notebook()).value();
  expected.tree_nodes.clear();
  EXPECT_EQ(read_projection(db).value(), expected);
}

TEST(ReadProjection, RefusesInconsistentRows) {
  const std::string hash = first_image().hash;
  // The first two cases change the owner text while block_id keeps its old value: block:block-9
  // beside block-1, then a bubble prefix beside a block. No constraint ties the text to the
  // columns, so the reader has to compare them.
  const struct {
    const char* name;
    std::string sql;
    std::string message;
  } cases[] = {
      {"owner names another block",
       "UPDATE asset_refs SET owner='block:block-9' WHERE owner='block:block-1'", "Proprietario asset incoerente"},
      {"owner of the wrong kind", "UPDATE asset_refs SET owner='bubble:image-1' WHERE owner='block:image-1'",
       "Proprietario asset incoerente"},
      {"no owner column", "PRAGMA ignore_check_constraints=ON; UPDATE asset_refs SET bubble_id=NULL WHERE "
                          "owner='bubble:bubble-1'",
       "Proprietario asset assente"},
      {"oversized payload",
       "UPDATE bubbles SET payload='\"'||replace(hex(zeroblob(5000000)),'0','x')||'\"' WHERE id='bubble-2'",
       "Tipo di colonna non valido: bubbles.payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection db = archive_db();
    store_images(db);
    ASSERT_TRUE(write_committed(db, notebook()).ok());
    ASSERT_TRUE(db.exec(c.sql).ok());
    auto read = read_projection(db);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), c.message);
  }
}

TEST(Blob, ProvesRows) {
  const SampleImage& image = first_image();
  const std::string damaged = "BLOB " + image.hash + " mancante o corrotto; riferimento conservato";
  // The altered byte case keeps bytes 1 to 20, puts ff in place of byte 21 and goes on from byte
  // 22, so the length still fits and the content has to be examined. The CAST is needed because ||
  // yields text while the column's CHECK wants a blob. Truncation sets data and byte_length both
  // to 10, so the two agree and again the content has to betray it.
  const struct {
    const char* name;
    // 64 capital As have the right length but the wrong case, and substr(1) leaves 63 digits. Both
    // are refused for their form, whatever the table holds.
    std::string hash;
    std::string tamper;  // SQL run after the image was stored
    std::string message;  // empty: the row proves
  } cases[] = {
      {"stored row", image.hash, "", ""},
      {"upper-case hash", std::string(64, 'A'), "", "Hash immagine non valido"},
      {"short hash", image.hash.substr(1), "", "Hash immagine non valido"},
      {"missing row", image.hash, "DELETE FROM assets", damaged},
      {"altered byte", image.hash,
       "UPDATE assets SET data=CAST(substr(data,1,20)||x'ff'||substr(data,22) AS BLOB)", damaged},
      {"truncated", image.hash,
       "PRAGMA ignore_check_constraints=ON; UPDATE assets SET data=substr(data,1,10),byte_length=10", damaged},
      {"length disagrees", image.hash,
       "PRAGMA ignore_check_constraints=ON; UPDATE assets SET byte_length=byte_length+1", damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection db = archive_db();
    store_images(db);
    if (!c.tamper.empty()) {
      ASSERT_TRUE(db.exec(c.tamper).ok());
    }
    auto proven = blob(db, c.hash);
    if (c.message.empty()) {
      ASSERT_TRUE(proven.ok()) << proven.error().text();
      EXPECT_EQ(proven->bytes, image.bytes);
      EXPECT_EQ(proven->meta, (assets::AssetMeta{image.hash, "image/png", 2, 1, image.bytes.size()}));
    } else {
      ASSERT_FALSE(proven.ok());
      EXPECT_EQ(proven.error().text(), c.message);
    }
  }
}

TEST(InsertBlob, StoresOnceAndKeepsDamagedRows) {
  Connection db = archive_db();
  const SampleImage& image = first_image();
  auto meta = insert_blob(db, image.bytes);
  ASSERT_TRUE(meta.ok()) << meta.error().text();
  EXPECT_EQ(*meta, (assets::AssetMeta{image.hash, "image/png", 2, 1, image.bytes.size()}));

  // The same bytes again: proven identical, nothing written.
  const int changes_before = sqlite3_total_changes(db.get());
  ASSERT_TRUE(insert_blob(db, image.bytes).ok());
  // This counter covers rows inserted, updated or deleted since the connection opened, so an
  // unchanged value also rules out a rewrite with identical content.
  EXPECT_EQ(sqlite3_total_changes(db.get()), changes_before);
  EXPECT_EQ(count(db, "preserved_assets"), 0);

  // A damaged row is copied aside before the good bytes replace it.
  ASSERT_TRUE(db.exec("UPDATE assets SET data=CAST(substr(data,1,20)||x'ff'||substr(data,22) AS BLOB)").ok());
  const std::string bad_bytes = query_text(db, "SELECT hex(data) FROM assets").value().value();
  ASSERT_TRUE(insert_blob(db, image.bytes).ok());
  EXPECT_EQ(blob(db, image.hash)->bytes, image.bytes);
  EXPECT_EQ(count(db, "preserved_assets"), 1);
  EXPECT_EQ(query_text(db, "SELECT hex(data) FROM preserved_assets").value(), bad_bytes);
  // Only a data byte was changed, so the row's own metadata was still right and is what the copy
  // records. The member order of the JSON is fixed by this comparison.
  EXPECT_EQ(query_text(db, "SELECT hash||' '||meta_json FROM preserved_assets").value(),
            image.hash + " {\"mime\":\"image/png\",\"width\":2,\"height\":1,\"byteLength\":" +
                std::to_string(image.bytes.size()) + "}");

  // Metadata that disagrees with the bytes is a damaged row too.
  ASSERT_TRUE(db.exec("UPDATE assets SET width=7").ok());
  // Width 7 is within the table's range, so the row looks valid to the database and only a
  // comparison with the image itself shows the mismatch.
  ASSERT_TRUE(insert_blob(db, image.bytes).ok());
  EXPECT_EQ(count(db, "preserved_assets"), 2);
  EXPECT_EQ(blob(db, image.hash)->meta.width, 2u);
}

TEST(InsertBlob, RefusesWhatIsNoImage) {
  Connection db = archive_db();
  const std::string png = first_image().bytes;
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", "Immagine troppo grande o vuota: massimo 12 MiB"},
      {"text", "not an image at all", "Immagine corrotta o formato non supportato: usa PNG o JPEG"},
      {"bytes after the end", png + "x", "PNG incompleto o dati extra non supportati"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = insert_blob(db, c.bytes);
    ASSERT_FALSE(meta.ok());
    EXPECT_EQ(meta.error().text(), c.message);
  }
  // The cases share one connection, so this single count covers them all: none left a row behind.
  EXPECT_EQ(count(db, "assets"), 0);
}

}  // namespace
}  // namespace velmora::archive
