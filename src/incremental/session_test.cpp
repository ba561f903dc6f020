/*
 * Drives the incremental archive through real files in a temporary directory: upgrading, lazy
 * loading, patching, verifying, comparing with a source, and surviving damage or a killed writer.
 * The fixture writes a version 4 snapshot archive, so the first open in a test performs the
 * upgrade and later opens start from version 5. Damage is written with plain SQL while the archive
 * is closed, because an opened archive keeps its lock as long as the object lives; that is why
 * many tests open it once inside a short scope first. Each check then compares returned state,
 * error text or file content with what the undamaged notebook would give.
 */
#include "incremental/session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/archive_fixture.h"
#include "incremental/checkpoint.h"
#include "incremental/incremental_fixture.h"
#include "incremental/lesson_store.h"
#include "incremental/verify.h"

namespace velmora::incremental {
namespace {

using namespace testing;

// Runs a query for one integer. A failed query is reported with its SQL, and both failure and an
// absent value give -1, so a comparison with a count or version fails instead of passing by
// chance.
std::int64_t int_of(const archive::Connection& db, const std::string& sql) {
  auto value = archive::query_int(db, sql);
  EXPECT_TRUE(value.ok()) << sql;
  return value.ok() ? value->value_or(-1) : -1;
}

// Matches `part` anywhere in the file name, not in the directory path. Directory order is
// unspecified, so callers look at the number of names, or at the one name when the count is known
// to be 1.
std::vector<std::string> files_matching(const TempDir& dir, const std::string& part) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

// Every test gets its own directory and a freshly written snapshot archive. SetUp does not open
// it, so a test can still read or damage the version 4 content before the upgrade.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("quaderno.velmoranotes");
    write_snapshot_archive(path_, standard_notebook());
  }

  // Moves the archive out of the result, so the caller owns its lock and connection. The file can
  // be opened again only after that object is destroyed.
  OpenedArchive open() {
    auto opened = open_archive(path_);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    return std::move(opened).value();
  }

  // Changes the file the way another program would, with the archive closed.
  void tamper(const std::string& sql) {
    // Goes around save_patch, so nothing that depends on the changed row, such as a checksum or an
    // index entry, is updated with it. That leaves exactly the inconsistency a test wants. The
    // ASSERT lines leave only this helper, not the calling test.
    auto db = archive::connect_key(path_, false, nullptr);
    ASSERT_TRUE(db.ok());
    const Status done = db->exec(sql);
    ASSERT_TRUE(done.ok()) << done.error().text();
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(SessionTest, UpgradeKeepsACopyAndTheIndexRowids) {
  // The index rowids are read before the upgrade, because afterwards there would be nothing
  // independent to compare search_checks with. The scope closes this connection before open()
  // needs the file.
  std::map<std::string, std::int64_t> rowids;
  {
    auto db = archive::connect_key(path_, true, nullptr);
    ASSERT_TRUE(db.ok());
    auto stmt = archive::Statement::prepare(*db, "SELECT key,rowid FROM search_index");
    while (stmt->step().value()) rowids[stmt->column_text(0)] = stmt->column_int(1);
  }
  // An empty map would let the rowid loop further down pass without checking anything.
  ASSERT_FALSE(rowids.empty());
  std::string workspace_before;
  {
    auto db = archive::connect_key(path_, true, nullptr);
    workspace_before = archive::query_text(*db, "SELECT raw FROM workspace")->value_or("");
  }
  OpenedArchive opened = open();
  EXPECT_EQ(int_of(opened.db, "PRAGMA user_version"), 5);
  EXPECT_TRUE(opened.state.incremental);
  EXPECT_TRUE(opened.state.search_available);
  // After the upgrade the state no longer holds the whole workspace text, only the normalized
  // metadata in canonical form.
  EXPECT_EQ(opened.state.document, canonical_json(normalize_metadata(standard_notebook())));

  const auto copies = files_matching(dir_, ".migration-v4.");
  // Fatal on purpose: copies[0] is read next.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].ends_with(".velmoranotes"));
  {
    auto copy = archive::connect_key(dir_.file(copies[0]), true, nullptr);
    ASSERT_TRUE(copy.ok());
    // Version 4 together with the unchanged workspace text shows that the copy holds the content
    // from before the upgrade.
    EXPECT_EQ(int_of(*copy, "PRAGMA user_version"), 4);
    EXPECT_EQ(archive::query_text(*copy, "SELECT raw FROM workspace")->value_or(""), workspace_before);
  }

  // Each index key must have a check row pointing at the rowid it had before. A key without a
  // check row yields -1 and fails with its name.
  for (const auto& [key, rowid] : rowids) {
    EXPECT_EQ(int_of(opened.db, "SELECT fts_rowid FROM search_checks WHERE key='" + key + "'"), rowid) << key;
  }
  // The sum is 9: 2 lessons, 3 blocks (2 + 1), 2 bubbles and 2 anchors. The verification below
  // reports the same 3, 2 and 2.
  EXPECT_EQ(int_of(opened.db, "SELECT count(*) FROM identities"), 2 + 2 + 1 + 2 + 2);  // lessons, blocks, b, bubbles, anchors
  auto checked = verify(opened.db, VerifyOptions{.deep = true, .search = true});
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(to_json(*checked), (Json{{"blocks", 3}, {"bubbles", 2}, {"anchors", 2}, {"assetRefs", 1}, {"assets", 1},
                                     {"byteLength", 70}}));
}

TEST_F(SessionTest, SecondOpenNeedsNoUpgrade) {
  { OpenedArchive first = open(); }
  // The file is already at version 5, so no second safety copy may appear beside the one from the
  // first open.
  OpenedArchive second = open();
  EXPECT_EQ(files_matching(dir_, ".migration-v4.").size(), 1u);
  EXPECT_EQ(second.state.revision, 0u);
  // Opening runs only the cheap verification, so the state must not claim the full one that comes
  // before the first patch.
  EXPECT_FALSE(second.state.verified);
}

TEST_F(SessionTest, LockedWhileOpen) {
  OpenedArchive first = open();
  // `first` is still in scope and holds the lock, so even the same process is refused.
  EXPECT_FALSE(open_archive(path_).ok());
}

TEST_F(SessionTest, LazyWorkspaceHoldsOnlyTheActiveLesson) {
  OpenedArchive opened = open();
  auto loaded = session_load(opened.db, opened.state);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->session, opened.state.session);
  const Json lazy = parse_json(loaded->workspace).value();
  // Parsing the text and writing it canonically again must give the same bytes, which proves that
  // session_load already returned canonical JSON.
  EXPECT_EQ(loaded->workspace, canonical_json(lazy));
  EXPECT_EQ(lazy["id"], "lesson-a");
  EXPECT_EQ(lazy["title"], "Prima lezione");
  EXPECT_EQ(lazy["version"], 1);
  EXPECT_EQ(lazy["navigation"]["documents"], Json::object());
  EXPECT_EQ(lazy["navigation"]["lazy"], true);
  // The tree keeps all three nodes although `documents` is empty, so the editor can show lessons
  // it has not loaded yet.
  EXPECT_EQ(lazy["navigation"]["nodes"].size(), 3u);
  EXPECT_EQ(canonical_json(lazy["blocks"]), canonical_json(lesson_a()["blocks"]));
}

TEST_F(SessionTest, LoadLessonOnlyForTheSavedRevision) {
  OpenedArchive opened = open();
  // Hooks keeps a pointer to the archive, so `opened` must outlive it.
  Hooks hooks{&opened, std::nullopt};
  auto lesson = load_lesson(opened.db, opened.state, hooks.get(), "lesson-b", opened.state.session, 0);
  ASSERT_TRUE(lesson.ok()) << lesson.error().text();
  EXPECT_EQ((*lesson)["title"], "Seconda");
  EXPECT_EQ((*lesson)["archiveId"], "archive-one");
  // A lesson fetched on demand carries the archive id but no tree; only the lazy workspace has
  // `navigation`.
  EXPECT_FALSE(lesson->contains("navigation"));

  // Each case spoils one half of the check: the right session with revision 1 while 0 is saved, or
  // revision 0 with a foreign session token.
  const struct {
    const char* name;
    std::string session;
    std::uint64_t revision;
  } stale[] = {{"later revision", opened.state.session, 1}, {"other session", "x", 0}};
  for (const auto& c : stale) {
    SCOPED_TRACE(c.name);
    auto refused = load_lesson(opened.db, opened.state, hooks.get(), "lesson-b", c.session, c.revision);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Caricamento lezione obsoleto");
  }
}

TEST_F(SessionTest, DamagedStoredLessonIsRefusedAndKept) {
  { OpenedArchive first = open(); }
  // The replacement has the same length and leaves the JSON well formed, so the stored checksum is
  // what gives the change away.
  tamper("UPDATE lesson_documents SET payload=replace(payload,'Secondo','Secondx') WHERE id='lesson-b'");
  OpenedArchive opened = open();  // the cheap open check does not read lesson documents
  Hooks hooks{&opened, std::nullopt};
  auto lesson = load_lesson(opened.db, opened.state, hooks.get(), "lesson-b", opened.state.session, 0);
  ASSERT_FALSE(lesson.ok());
  EXPECT_EQ(lesson.error().text(), "Checksum documento lezione non valido; fonte conservata");
  // Refusing the lesson must not delete or repair the row; the damaged text is still there to be
  // recovered.
  EXPECT_EQ(int_of(opened.db, "SELECT count(*) FROM lesson_documents WHERE payload LIKE '%Secondx%'"), 1);
}

TEST_F(SessionTest, VerificationCatchesTamperedTables) {
  { OpenedArchive first = open(); }
  // Each case damages one table and names the check that must notice. An extra identity makes 10
  // identities against 9 entities, which a plain count finds; moving block-a to lesson-b keeps the
  // total at 9, so only the deep comparison sees it. Likewise zeroblob(70) keeps the image's
  // length and changes only its bytes.
  const struct {
    const char* name;
    const char* sql;
    // True when a check that runs whatever the options finds the damage: the identity count, the
    // document count or the tree rows.
    bool caught_without_options;
    const char* message;
  } cases[] = {
      {"extra identity", "INSERT INTO identities VALUES('stray','lesson-a')", true,
       "Registro identità non coerente con entità archivio"},
      {"block payload", "UPDATE blocks SET payload=json_set(payload,'$.width',500) WHERE id='block-b'", false,
       "Proiezione blocco non coerente"},
      {"bubble payload", "UPDATE bubbles SET payload=json_set(payload,'$.open',json('false')) WHERE id='bubble-a'",
       false, "Proiezione bollicina non coerente"},
      {"anchor moved", "UPDATE anchors SET x=0.3 WHERE id='anchor-i'", false, "Ancoraggi non coerenti con fonte"},
      {"lesson title", "UPDATE lessons SET title='Altro' WHERE id='lesson-b'", true, "Titolo lezione non coerente"},
      {"tree row", "UPDATE tree_nodes SET sort_order=9 WHERE id='lesson-b'", true, "Metadati gerarchia incoerenti"},
      {"identity moved", "UPDATE identities SET lesson_id='lesson-b' WHERE uuid='block-a'", false,
       "Associazione UUID/lezione non coerente con fonte"},
      {"search word", "UPDATE search_index SET body='altro' WHERE key='text:block-b'", false,
       "Indice FTS non coerente con fonti; ricostruisci indice"},
      {"image bytes", "UPDATE assets SET data=zeroblob(70)", false, "mancante o corrotto"},
      {"missing document", "DELETE FROM lesson_documents WHERE id='lesson-b'", true, "Documenti lezioni mancanti"},
  };
  // Taken after the upgrade, so every case starts from the same undamaged version 5 bytes and
  // damage does not add up.
  const std::string pristine = read_file(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before tamper() connects to it.
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << pristine;
    }
    tamper(c.sql);
    auto db = archive::connect_key(path_, true, nullptr);
    ASSERT_TRUE(db.ok());
    const auto cheap = verify(*db, VerifyOptions{});
    EXPECT_EQ(cheap.ok(), !c.caught_without_options) << (cheap.ok() ? "" : cheap.error().text());
    const auto full = verify(*db, VerifyOptions{.deep = true, .search = true});
    ASSERT_FALSE(full.ok());
    // Compared as a part of the text, because some messages carry more detail around the fixed
    // words.
    EXPECT_NE(full.error().text().find(c.message), std::string::npos) << full.error().text();
  }
}

TEST_F(SessionTest, MissingSearchCheckLeavesSearchUnavailableAndRefusesPatches) {
  { OpenedArchive first = open(); }
  tamper("DELETE FROM search_checks WHERE key='text:block-b'");
  OpenedArchive opened = open();
  // An index that fails its check does not fail the open; it only switches search off.
  EXPECT_FALSE(opened.state.search_available);
  Hooks hooks{&opened, std::nullopt};
  // Even a patch without lessons is refused, so the refusal depends on the index and not on what
  // is being saved.
  const Status saved = save_patch(opened.db, opened.state, hooks.get(), patch(nullptr, {}), opened.state.session, 1);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "Indice non valido: ricostruisci indice");
}

TEST_F(SessionTest, ArchiveMatchesItsSourceUntilALessonChanges) {
  OpenedArchive opened = open();
  const std::string source = standard_notebook().dump();
  EXPECT_TRUE(matches_legacy_source(opened.db, source).value());

  Json other = standard_notebook();
  // One changed number inside one block is enough to make the notebooks differ.
  other["navigation"]["documents"]["lesson-b"]["blocks"][0]["width"] = 401;
  EXPECT_FALSE(matches_legacy_source(opened.db, other.dump()).value());

  Json nameless = standard_notebook();
  // A numeric id is an error, not a plain "different", because the lesson cannot be looked up by
  // it.
  nameless["navigation"]["documents"]["lesson-b"]["id"] = 5;
  auto refused = matches_legacy_source(opened.db, nameless.dump());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Identità sorgente mancante.");

  Hooks hooks{&opened, std::nullopt};
  ASSERT_TRUE(save_patch(opened.db, opened.state, hooks.get(), patch(nullptr, {lesson_b("nuovo")}),
                         opened.state.session, 1)
                  .ok());
  EXPECT_FALSE(matches_legacy_source(opened.db, source).value());
}

TEST_F(SessionTest, DamagedMetadataIsAnErrorValueEverywhere) {
  { OpenedArchive first = open(); }
  // The text is valid JSON with wrong types, an array as id and a number as navigation, so parsing
  // succeeds and the shape checks have to refuse it.
  tamper("UPDATE workspace SET raw='{\"id\":[1],\"navigation\":7}'");
  auto refused = open_archive(path_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Metadati archivio non validi o oltre 8 MB");
  // The same damage met by an archive that is already open.
  write_snapshot_archive(dir_.file("altro.velmoranotes"), standard_notebook());
  auto opened = open_archive(dir_.file("altro.velmoranotes"));
  ASSERT_TRUE(opened.ok());
  // Written through the archive's own connection, since the archive is open and was sound when it
  // was opened.
  ASSERT_TRUE(opened->db.exec("UPDATE workspace SET raw='{\"id\":[1],\"navigation\":7}'").ok());
  EXPECT_FALSE(session_load(opened->db, opened->state).ok());
  // Either an error or the answer false is accepted; only a successful true would be wrong.
  EXPECT_FALSE(matches_legacy_source(opened->db, standard_notebook().dump()).ok() &&
               matches_legacy_source(opened->db, standard_notebook().dump()).value());
  EXPECT_FALSE(verify(opened->db, VerifyOptions{.deep = true, .search = true}).ok());
}

TEST(EncryptedSession, PatchesSurviveReopeningWithTheKeyOnly) {
  TempDir dir;
  const std::string path = dir.file("cifrato.velmoranotes");
  const archive::SharedPassword key = archive::Password::make("chiave di prova").value();
  write_snapshot_archive(path, standard_notebook(), key.get());
  {
    // The scope ends the session before the raw bytes are read and the file is opened again.
    auto opened = open_archive(path, key.get());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Hooks hooks{&*opened, std::nullopt, key.get()};
    const Status saved = save_patch(opened->db, opened->state, hooks.get(), patch(nullptr, {lesson_b("segreto")}),
                                    opened->state.session, 1);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
  }
  // An unencrypted SQLite database begins with this text, so its absence shows that neither the
  // archive nor its backup was written in the clear.
  EXPECT_FALSE(read_file(path).starts_with("SQLite format 3"));
  EXPECT_FALSE(read_file(path + ".bak").starts_with("SQLite format 3"));
  // The saved word must not be readable in the raw file, while the reopened archive below must
  // return it.
  EXPECT_EQ(read_file(path).find("segreto"), std::string::npos);
  EXPECT_FALSE(open_archive(path, nullptr).ok());
  auto reopened = open_archive(path, key.get());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  Hooks hooks{&*reopened, std::nullopt, key.get()};
  // The patch was saved as revision 1, yet the reopened session is asked at revision 0: revisions
  // count within a session and start over.
  auto lesson = load_lesson(reopened->db, reopened->state, hooks.get(), "lesson-b", reopened->state.session, 0);
  ASSERT_TRUE(lesson.ok()) << lesson.error().text();
  EXPECT_EQ((*lesson)["blocks"][0]["content"]["content"][0]["content"][0]["text"], "segreto");
}

// A writer killed in the middle of a long transaction leaves a hot journal and pages of the
// unfinished transaction in the file. The next open rolls them back and shows the last save.
TEST(KilledWriter, NextOpenShowsTheLastCommittedSave) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    TempDir dir;
    const std::string path = dir.file("quaderno.velmoranotes");
    // Left empty in the plain round, where key.get() then stands for no password, so both rounds
    // share the same code.
    archive::SharedPassword key;
    if (encrypted) key = archive::Password::make("chiave di prova").value();
    write_snapshot_archive(path, standard_notebook(), key.get());
    std::int64_t saved_generation = 0;
    {
      auto opened = open_archive(path, key.get());
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      Hooks hooks{&*opened, std::nullopt, key.get()};
      const Status saved = save_patch(opened->db, opened->state, hooks.get(),
                                      patch(nullptr, {lesson_b("Ultimo salvataggio")}), opened->state.session, 1);
      ASSERT_TRUE(saved.ok()) << saved.error().text();
      // Kept for comparison after reopening. The generation is stored with the archive, unlike the
      // revision, which starts again at 0.
      saved_generation = opened->state.generation;
    }
    // Runs after the scope above has closed the archive, so the killed writer works on a released
    // file.
    archive::testing::kill_writer_mid_transaction(path, key.get());

    auto reopened = open_archive(path, key.get());
    ASSERT_TRUE(reopened.ok()) << reopened.error().text();
    // Rolling back a hot journal ends with its removal; a journal left here would mean that the
    // recovery did not finish.
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    EXPECT_EQ(reopened->state.generation, saved_generation);
    // The name comes from the unfinished transaction, so finding it in the schema would mean part
    // of that transaction survived.
    EXPECT_EQ(int_of(reopened->db, "SELECT count(*) FROM sqlite_schema WHERE name='killed_writer'"), 0);
    EXPECT_EQ(archive::query_text(reopened->db, "PRAGMA integrity_check").value().value_or(""), "ok");
    Hooks hooks{&*reopened, std::nullopt, key.get()};
    auto lesson = load_lesson(reopened->db, reopened->state, hooks.get(), "lesson-b", reopened->state.session, 0);
    ASSERT_TRUE(lesson.ok()) << lesson.error().text();
    EXPECT_EQ((*lesson)["blocks"][0]["content"]["content"][0]["content"][0]["text"], "Ultimo salvataggio");
  }
}

TEST_F(SessionTest, FailedUpgradeLeavesTheVersion4FileAsItWas) {
  // A lesson document that no longer projects: the stored workspace names a block id twice
  // across lessons, which the upgrade's identity registry refuses.
  tamper("UPDATE workspace SET raw=json_set(raw,'$.navigation.documents.\"lesson-b\".blocks[0].id','block-a')");
  // The digest is taken after the tampering, so it describes the very file the upgrade is given.
  const std::string before = file_digest(path_);
  auto opened = open_archive(path_);
  ASSERT_FALSE(opened.ok());
  // The upgrade is one transaction, so its failure must leave every byte as it was.
  EXPECT_EQ(file_digest(path_), before);
  auto db = archive::connect_key(path_, true, nullptr);
  EXPECT_EQ(int_of(*db, "PRAGMA user_version"), 4);
  // The safety copy is written before the transaction starts and is kept even when the upgrade
  // fails.
  EXPECT_EQ(files_matching(dir_, ".migration-v4.").size(), 1u);
}

}  // namespace
}  // namespace velmora::incremental
