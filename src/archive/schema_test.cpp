// The archive file format: connection settings, the version batches, migration to version 4 with
// rollback, recognition of plain, encrypted and foreign files, and the asset catalog check.
#include "archive/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "archive/archive_fixture.h"
#include "core/sha256.h"

namespace velmora::archive {
namespace {

using testing::historical_archive;
using testing::int_of;
using testing::notebook;
using testing::TempDir;
using testing::text_of;
using testing::touch;

// A fresh file made writable and created at version 1, as every new archive starts.
Connection fresh_version1(const std::string& path, const Password* password = nullptr) {
  // The file has to exist first, because connect_key never creates one. writable comes before
  // create_version1 because SQLite cannot change the journal mode in or out of WAL once a
  // transaction is open. The checks are EXPECT and not ASSERT because a googletest ASSERT can only
  // stand in a function that returns void.
  touch(path);
  auto db = connect_key(path, false, password);
  EXPECT_TRUE(db.ok()) << db.error().text();
  EXPECT_TRUE(writable(*db).ok());
  const Status created = create_version1(*db);
  EXPECT_TRUE(created.ok()) << created.error().text();
  return std::move(db).value();
}

// The inner SELECT sorts before group_concat joins, so a file that went through all steps reads
// "1,2,3,4". A version recorded twice would show as a repeated number.
std::string migrations(const Connection& db) {
  return text_of(db, "SELECT group_concat(version,',') FROM (SELECT version FROM schema_migrations ORDER BY version)");
}

bool has_column(const Connection& db, const std::string& table, const std::string& column) {
  return int_of(db, "SELECT count(*) FROM pragma_table_info('" + table + "') WHERE name='" + column + "'") == 1;
}

// sqlite_master lists tables, virtual tables, indexes and triggers alike, so one lookup by name
// serves for every kind of object the migration creates.
bool has_object(const Connection& db, const std::string& name) {
  return int_of(db, "SELECT count(*) FROM sqlite_master WHERE name='" + name + "'") == 1;
}

// The numbers are SQLite's own answers: temp_store 2 is MEMORY, and busy_timeout is in
// milliseconds, so 3000 is the 3 s wait.
TEST(ConnectKey, AppliesTheConnectionSettings) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  touch(path);
  auto db = connect_key(path, false, nullptr);
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ(int_of(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(int_of(*db, "PRAGMA trusted_schema"), 0);
  EXPECT_EQ(int_of(*db, "PRAGMA temp_store"), 2);
  EXPECT_EQ(int_of(*db, "PRAGMA busy_timeout"), 3000);
  // Passing -1 asks for the current defensive setting without changing it. The variable starts at
  // -1 as well, so an answer that was never written cannot pass for on or off.
  int defensive = -1;
  ASSERT_EQ(sqlite3_db_config(db->get(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive), SQLITE_OK);
  EXPECT_EQ(defensive, 1);
  // Defensive mode refuses the schema-writing tricks a damaged or hostile file could need.
  EXPECT_FALSE(db->exec("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='x'").ok());
}

// Three paths are refused: one that is missing, a directory and a symbolic link. The exists check
// after the first shows that the refused open left no empty file behind.
TEST(ConnectKey, NeverCreatesAndOnlyOpensRegularFiles) {
  TempDir dir;
  const std::string missing = dir.file("missing.velmoranotes");
  EXPECT_FALSE(connect_key(missing, false, nullptr).ok());
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string folder = dir.file("folder.velmoranotes");
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(connect_key(folder, true, nullptr).ok());

  // The target is an ordinary empty file of the kind the previous test opens, so the refusal can
  // only come from the link itself.
  const std::string target = dir.file("target.velmoranotes");
  touch(target);
  const std::string link = dir.file("link.velmoranotes");
  std::filesystem::create_symlink(target, link);
  EXPECT_FALSE(connect_key(link, false, nullptr).ok());
}

TEST(ConnectKey, ReadOnlyConnectionCannotWrite) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  { Connection db = fresh_version1(path); }
  // The creating connection was closed at the end of its own scope, so this one meets a finished
  // file and no lock. The insert must then fail although the connection itself opened without
  // error.
  auto db = connect_key(path, true, nullptr);
  ASSERT_TRUE(db.ok());
  EXPECT_FALSE(db->exec("INSERT INTO lessons VALUES('x','y')").ok());
}

TEST(Writable, RefusesAJournalThatIsNotDelete) {
  // An in-memory database answers "memory" whatever mode is asked for: the answer is what counts.
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
  // The open itself must succeed, so that the failure checked below belongs to writable and not to
  // the connection.
  ASSERT_TRUE(db.ok());
  const Status status = writable(*db);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(),
            "Impossibile completare il passaggio al journal DELETE; non copiare il solo file principale");
}

TEST(Writable, BringsAWalFileBackToDelete) {
  TempDir dir;
  const std::string path = dir.file("wal.velmoranotes");
  {
    // WAL mode is recorded in the database file, so it outlives this scope and the next connection
    // starts in it. The scope also closes the first connection, which matters because SQLite
    // leaves WAL only when no other connection has the file open.
    Connection db = fresh_version1(path);
    ASSERT_EQ(text_of(db, "PRAGMA journal_mode=WAL"), "wal");
  }
  auto db = connect_key(path, false, nullptr);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(writable(*db).ok());
  EXPECT_EQ(text_of(*db, "PRAGMA journal_mode"), "delete");
  // A write-ahead log left beside the file could hold committed pages, and then the main file
  // alone would no longer be a whole copy.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// synchronous 3 is EXTRA, which also syncs the directory after the rollback journal is deleted.
// The setting belongs to the connection and is not stored in the file, so it has to be read on the
// same connection that writable prepared.
TEST(Writable, SetsDeleteJournalAndExtraSync) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  touch(path);
  auto db = connect_key(path, false, nullptr);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(writable(*db).ok());
  EXPECT_EQ(text_of(*db, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(int_of(*db, "PRAGMA synchronous"), 3);
}

TEST(Schema, FreshFileMigratesFromOneToFour) {
  TempDir dir;
  // Starting at version 1 sends the file through every step. The id and the migration list are
  // read before and after, so the steps are seen to add rows without touching the id.
  Connection db = fresh_version1(dir.file("a.velmoranotes"));
  EXPECT_EQ(int_of(db, "PRAGMA user_version"), 1);
  EXPECT_EQ(int_of(db, "PRAGMA application_id"), 0x56454c4d);
  EXPECT_EQ(migrations(db), "1");

  const Status migrated = migrate(db);
  ASSERT_TRUE(migrated.ok()) << migrated.error().text();
  EXPECT_EQ(int_of(db, "PRAGMA user_version"), 4);
  // The same id as the hexadecimal value above, written in decimal: 0x56454c4d is 1447382093.
  EXPECT_EQ(int_of(db, "PRAGMA application_id"), 1447382093);
  EXPECT_EQ(migrations(db), "1,2,3,4");
  EXPECT_TRUE(has_column(db, "archive_meta", "generation"));
  EXPECT_TRUE(has_column(db, "archive_meta", "search_digest"));
  // The tree and anchor names come from the version-3 batch, the two search names from version 4.
  // A missing one is reported by name, and the loop goes on to the rest.
  for (const char* name : {"tree_nodes", "tree_parent_order", "anchors_lesson_insert", "anchors_lesson_update",
                           "tree_cycle_insert", "tree_cycle_update", "search_index", "search_terms"}) {
    EXPECT_TRUE(has_object(db, name)) << name;
  }
  // No document was ever written: nothing to project.
  EXPECT_EQ(int_of(db, "SELECT count(*) FROM workspace"), 0);

  // Version 4 is left as it is.
  ASSERT_TRUE(migrate(db).ok());
  // A second run that repeated a step would either fail on an existing object or add a row here.
  EXPECT_EQ(migrations(db), "1,2,3,4");
}

TEST(Schema, StoredStatementsAreTheFormatOfRecord) {
  TempDir dir;
  Connection db = fresh_version1(dir.file("a.velmoranotes"));
  // The texts are read after the whole migration, so archive_meta must already show generation,
  // which version 2 adds, and search_digest, which a version-2 file still lacks.
  ASSERT_TRUE(migrate(db).ok());
  // SQLite keeps each CREATE text as written: the file carries the statements byte for byte.
  EXPECT_EQ(text_of(db, "SELECT sql FROM sqlite_master WHERE name='archive_meta'"),
            "CREATE TABLE archive_meta(id INTEGER PRIMARY KEY CHECK(id=1), archive_id TEXT NOT NULL, generation "
            "INTEGER NOT NULL DEFAULT 0 CHECK(generation>=0), search_digest TEXT NOT NULL DEFAULT '')");
  EXPECT_EQ(text_of(db, "SELECT sql FROM sqlite_master WHERE name='tree_parent_order'"),
            "CREATE INDEX tree_parent_order ON tree_nodes(parent_id,sort_order)");
  EXPECT_EQ(text_of(db, "SELECT sql FROM sqlite_master WHERE name='search_terms'"),
            "CREATE VIRTUAL TABLE search_terms USING fts5vocab(search_index,'instance')");
}

// One starting point for the migration: the schema version of the old file, and whether it holds a
// stored notebook document or an empty workspace table.
struct HistoricalCase {
  int version;
  bool with_document;
};

// Carries no state of its own; it only hands each HistoricalCase to the test body through
// GetParam.
class Historical : public ::testing::TestWithParam<HistoricalCase> {};

TEST_P(Historical, MigratesToFourKeepingTheDocument) {
  const auto [version, with_document] = GetParam();
  TempDir dir;
  const std::string path = dir.file("old.velmoranotes");
  const std::string document = notebook();
  // nullopt builds a file whose workspace table has no row. The migration must accept that too and
  // then has nothing to project.
  historical_archive(path, version, with_document ? std::optional<std::string>(document) : std::nullopt);

  auto db = connect_key(path, false, nullptr);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(writable(*db).ok());
  const Status migrated = migrate(*db);
  ASSERT_TRUE(migrated.ok()) << migrated.error().text();
  EXPECT_EQ(int_of(*db, "PRAGMA user_version"), 4);
  EXPECT_EQ(migrations(*db), "1,2,3,4");
  // Four columns whatever the starting version: id, archive_id, generation and search_digest.
  EXPECT_EQ(int_of(*db, "SELECT count(*) FROM pragma_table_info('archive_meta')"), 4);
  if (with_document) {
    // The document must come back character for character; the migration rebuilds what is derived
    // from it, not the text itself.
    EXPECT_EQ(text_of(*db, "SELECT raw FROM workspace"), document);
    // The tree exists from version 3 on; older files gain it from the document.
    EXPECT_EQ(int_of(*db, "SELECT count(*) FROM tree_nodes"), 3);
    EXPECT_EQ(int_of(*db, "SELECT count(*) FROM search_index"), 6);
    // The column defaults to an empty string, so any other value shows that the rewrite stored a
    // digest and did not stop at adding the column.
    EXPECT_NE(text_of(*db, "SELECT search_digest FROM archive_meta"), "");
  } else {
    EXPECT_EQ(int_of(*db, "SELECT count(*) FROM workspace"), 0);
  }
}

// All six pairs of version 1 to 3 with and without a document. The last argument names each run,
// such as v2WithDocument; googletest wants these names unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Versions, Historical,
                         ::testing::Values(HistoricalCase{1, false}, HistoricalCase{1, true}, HistoricalCase{2, false},
                                           HistoricalCase{2, true}, HistoricalCase{3, false},
                                           HistoricalCase{3, true}),
                         [](const auto& info) {
                           return "v" + std::to_string(info.param.version) +
                                  (info.param.with_document ? "WithDocument" : "Empty");
                         });

TEST(Migrate, RefusesVersionsOutsideOneToFour) {
  TempDir dir;
  // 0 is what a new SQLite file reports, 5 is a valid archive version but no starting point for
  // this migration, and 7 lies beyond both. The files hold nothing but the number, so the refusal
  // rests on it alone.
  for (const int version : {0, 5, 7}) {
    const std::string path = dir.file("v" + std::to_string(version) + ".velmoranotes");
    touch(path);
    auto db = connect_key(path, false, nullptr);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("PRAGMA user_version=" + std::to_string(version)).ok());
    const Status status = migrate(*db);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(),
              "Versione schema " + std::to_string(version) + " non supportata; originale conservato");
    // The refusal must leave the number as it was, which is what the message promises about the
    // original.
    EXPECT_EQ(int_of(*db, "PRAGMA user_version"), version);
  }
}

TEST(Migrate, FailureRollsBackEverything) {
  TempDir dir;
  const std::string path = dir.file("old.velmoranotes");
  // The stored document no longer passes (its folder hangs under a lesson): the rewrite at
  // version 4 fails after the new tables were created, and all of them must go again.
  historical_archive(path, 2, notebook());
  {
    // The change is made on a separate connection whose scope ends before connect_key opens the
    // file, so the migration meets it as stored data and finds no lock.
    Connection tamper = testing::raw_connection(path);
    const std::string document = notebook();
    std::string cyclic = document;
    // This literal must match the text notebook() writes exactly. If the fixture changes and find
    // returns npos, replace throws std::out_of_range, so the test breaks loudly and does not run
    // on an unaltered document.
    const std::string live_folder = R"("id":"folder-a","kind":"folder","title":"Corso","parentId":null)";
    cyclic.replace(cyclic.find(live_folder), live_folder.size(),
                   R"("id":"folder-a","kind":"folder","title":"Corso","parentId":"lesson-a")");
    auto stmt = Statement::prepare(tamper, "UPDATE workspace SET raw=?1");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, std::string_view(cyclic)).ok());
    ASSERT_TRUE(stmt->run().ok());
  }
  auto db = connect_key(path, false, nullptr);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(writable(*db).ok());
  EXPECT_FALSE(migrate(*db).ok());
  // From here on the file must look like version 2 again: the number, the migration rows, the
  // tables and the added column. Version 2 has neither tree_nodes nor search_digest, so finding
  // either would mean that part of the failed run was kept.
  EXPECT_EQ(int_of(*db, "PRAGMA user_version"), 2);
  EXPECT_EQ(migrations(*db), "1,2");
  EXPECT_FALSE(has_object(*db, "tree_nodes"));
  EXPECT_FALSE(has_object(*db, "search_index"));
  EXPECT_FALSE(has_column(*db, "archive_meta", "search_digest"));
  // Autocommit is on only when no transaction is open, so this shows that migrate ended its own
  // transaction and did not leave the connection inside it.
  EXPECT_TRUE(sqlite3_get_autocommit(db->get()));
}

TEST(Migrate, VersionThreeGainsOnlyTheSearchParts) {
  TempDir dir;
  const std::string path = dir.file("v3.velmoranotes");
  historical_archive(path, 3, std::nullopt);
  auto db = connect_key(path, false, nullptr);
  ASSERT_TRUE(db.ok());
  // The stored CREATE text is taken before the migration and compared afterwards. Together with
  // the single version-3 row it shows that the step the file had already taken was not run again.
  const std::string tree_sql = text_of(*db, "SELECT sql FROM sqlite_master WHERE name='tree_nodes'");
  ASSERT_TRUE(migrate(*db).ok());
  EXPECT_EQ(text_of(*db, "SELECT sql FROM sqlite_master WHERE name='tree_nodes'"), tree_sql);
  EXPECT_EQ(int_of(*db, "SELECT count(*) FROM schema_migrations WHERE version=3"), 1);
  EXPECT_TRUE(has_object(*db, "search_index"));
}

// The table checks and triggers are the database's own guard over the notebook's integrity.
TEST(Schema, ConstraintsAndTriggersGuardTheRows) {
  TempDir dir;
  Connection db = fresh_version1(dir.file("a.velmoranotes"));
  ASSERT_TRUE(migrate(db).ok());
  // Two lessons, each with a block and a bubble, let an anchor stay inside l1 (b1 with u1) or
  // cross into l2 (b1 with u2). The folder goes in before the lesson node, which names it as
  // parent; that node uses the lesson's id as its own.
  ASSERT_TRUE(db.exec("INSERT INTO lessons VALUES('l1','A'),('l2','B');"
                      "INSERT INTO blocks VALUES('b1','l1','image','{}'),('b2','l2','text','{}');"
                      "INSERT INTO bubbles VALUES('u1','l1','{}'),('u2','l2','{}');"
                      "INSERT INTO tree_nodes VALUES('f',NULL,'folder','F',0,'t','t',1,NULL,NULL);"
                      "INSERT INTO tree_nodes VALUES('l1','f','lesson','A',0,'t','t',0,NULL,'l1');")
                  .ok());
  // One statement and the part of the error text it must produce.
  struct Case {
    std::string sql;
    const char* error;  // nullptr: accepted
  };
  // The order matters, because accepted rows stay for later cases. The UPDATE moves a5 after it
  // was accepted, and g must hang under f before f can be put under g, which would close the loop
  // f, g, f. The image coordinate 1 is allowed and 1.0001 is not. The last two differ in one
  // value: with u1 set the row breaks a CHECK, with NULL it gets past that and fails on the
  // foreign key, since no asset is stored.
  const Case cases[] = {
      {"INSERT INTO anchors VALUES('a1','b1','u1','image',1,0)", nullptr},
      {"INSERT INTO anchors VALUES('a2','b1','u1','image',1.0001,0)", "CHECK constraint failed"},
      {"INSERT INTO anchors VALUES('a3','b1','u1','image',0.5,NULL)", "CHECK constraint failed"},
      {"INSERT INTO anchors VALUES('a4','b1','u1','inline',0.5,0.5)", "CHECK constraint failed"},
      {"INSERT INTO anchors VALUES('a5','b1','u1','inline',NULL,NULL)", nullptr},
      {"INSERT INTO anchors VALUES('a6','b1','u2','inline',NULL,NULL)", "Collegamento fuori dalla lezione"},
      {"UPDATE anchors SET bubble_id='u2' WHERE id='a5'", "Collegamento fuori dalla lezione"},
      {"INSERT INTO tree_nodes VALUES('x','l1','folder','X',0,'t','t',0,NULL,NULL)", "Genitore non cartella"},
      {"UPDATE tree_nodes SET kind='lesson',lesson_id='f' WHERE id='f'", "Figli non validi"},
      {"INSERT INTO tree_nodes VALUES('g','f','folder','G',1,'t','t',0,NULL,NULL)", nullptr},
      {"UPDATE tree_nodes SET parent_id='g' WHERE id='f'", "Gerarchia ciclica"},
      {"INSERT INTO tree_nodes VALUES('h','h','folder','H',0,'t','t',0,NULL,NULL)", "CHECK constraint failed"},
      {"INSERT INTO tree_nodes VALUES('z',NULL,'folder','Z',0,'t','t',2,NULL,NULL)", "CHECK constraint failed"},
      {"INSERT INTO workspace VALUES(1,'{not json')", "CHECK constraint failed"},
      {"INSERT INTO archive_meta(id,archive_id) VALUES(2,'x')", "CHECK constraint failed"},
      {"INSERT INTO asset_refs VALUES('block:b1','b1','u1','" + std::string(64, 'a') + "')", "CHECK constraint failed"},
      {"INSERT INTO asset_refs VALUES('block:b1','b1',NULL,'" + std::string(64, 'a') + "')", "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    // Each case runs outside any transaction, so a refused statement undoes only itself and the
    // rows accepted before it remain.
    const Status status = db.exec(c.sql);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.sql << ": " << status.error().text();
    } else {
      ASSERT_FALSE(status.ok()) << c.sql;
      // Only a part of the message is compared, because SQLite adds the failed expression or
      // constraint name after "CHECK constraint failed".
      EXPECT_NE(status.error().text().find(c.error), std::string::npos) << c.sql << ": " << status.error().text();
    }
  }
}

TEST(Schema, LessonNodeWithChildrenIsRefused) {
  TempDir dir;
  Connection db = fresh_version1(dir.file("a.velmoranotes"));
  ASSERT_TRUE(migrate(db).ok());
  // A child first, then its parent becomes a lesson: the insert trigger of the lesson sees children.
  ASSERT_TRUE(db.exec("INSERT INTO lessons VALUES('p','P');BEGIN;"
                      "INSERT INTO tree_nodes VALUES('c','p','folder','C',0,'t','t',0,NULL,NULL);")
                  .ok());
  // Lesson p exists and the node has no parent, so its waiting child c is the one thing left to
  // object to.
  const Status status = db.exec("INSERT INTO tree_nodes VALUES('p',NULL,'lesson','P',0,'t','t',0,NULL,'p')");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().text().find("Figli non validi"), std::string::npos) << status.error().text();
  // This succeeds only while a transaction is open, so it also shows that the trigger aborted the
  // single insert and not the whole transaction.
  ASSERT_TRUE(db.exec("ROLLBACK").ok());
}

TEST(Recognition, PlainEncryptedAndForeignFiles) {
  TempDir dir;
  const std::string plain = dir.file("plain.velmoranotes");
  { Connection db = fresh_version1(plain); }
  const std::string keyed = dir.file("keyed.velmoranotes");
  // password owns the secret for the whole test; fresh_version1 and connect_key take a plain
  // pointer, where null means a file without encryption.
  auto password = Password::make("segreto");
  ASSERT_TRUE(password.ok());
  { Connection db = fresh_version1(keyed, password->get()); }

  auto plain_form = crypto::encrypted(plain);
  ASSERT_TRUE(plain_form.ok());
  EXPECT_FALSE(*plain_form);
  auto keyed_form = crypto::encrypted(keyed);
  ASSERT_TRUE(keyed_form.ok()) << keyed_form.error().text();
  EXPECT_TRUE(*keyed_form);
  // The encrypted file is made of whole 4096-byte pages. The plain file below has such a size too,
  // so size alone cannot tell the two apart.
  EXPECT_EQ(std::filesystem::file_size(keyed) % 4096, 0u);

  // The header decides first: a plain file whose size is a whole number of pages stays plain.
  EXPECT_EQ(std::filesystem::file_size(plain) % 4096, 0u);

  // 5000 bytes without an SQLite header: 5000 % 4096 leaves 904, so it is neither a plain database
  // nor a whole number of encrypted pages.
  const std::string odd = dir.file("odd.velmoranotes");
  testing::write_file(odd, std::string(5000, 'x'));
  auto odd_form = crypto::encrypted(odd);
  ASSERT_FALSE(odd_form.ok());
  EXPECT_EQ(odd_form.error().text(), "Formato archivio non valido o danneggiato");

  // Six bytes are fewer than the 16 of an SQLite header. The read comes up short, and this is
  // reported as an I/O error, unlike the format error above.
  const std::string tiny = dir.file("tiny.velmoranotes");
  testing::write_file(tiny, "SQLite");
  auto tiny_form = crypto::encrypted(tiny);
  ASSERT_FALSE(tiny_form.ok());
  EXPECT_TRUE(tiny_form.error().is_io());

  // The connection makes its first read itself (so that a hot journal is met there), so an
  // encrypted file without its password is refused at once, and not as a file-system fault.
  auto unkeyed = connect_key(keyed, true, nullptr);
  ASSERT_FALSE(unkeyed.ok());
  EXPECT_FALSE(unkeyed.error().is_io());
}

TEST(Recognition, ForeignSqliteFileIsNotAnArchive) {
  TempDir dir;
  const std::string path = dir.file("other.velmoranotes");
  {
    // A database made by another program leaves user_version at SQLite's default of 0, which is
    // the version named in the message below.
    Connection db = testing::raw_connection(path);
    ASSERT_TRUE(db.exec("CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('x')").ok());
  }
  auto form = crypto::encrypted(path);
  ASSERT_TRUE(form.ok());
  EXPECT_FALSE(*form);
  // Opening succeeds because connect_key accepts any readable SQLite file; it is migrate that
  // turns this one away, and the row count at the end shows its table untouched.
  auto db = connect_key(path, false, nullptr);
  ASSERT_TRUE(db.ok());
  const Status status = migrate(*db);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "Versione schema 0 non supportata; originale conservato");
  EXPECT_EQ(int_of(*db, "SELECT count(*) FROM notes"), 1);
}

// --- check_catalog --------------------------------------------------------------------------

struct CatalogFixture {
  // Members are built in this order and destroyed in reverse: the directory must exist before db
  // creates its file there, and db closes before the directory goes. hash is computed from bytes
  // and must stay below it.
  TempDir dir;
  Connection db;
  std::string bytes = "not decoded here: the catalog proves bytes, it does not inspect them";
  std::string hash = sha256_hex(bytes);

  CatalogFixture() : db(fresh_version1(dir.file("c.velmoranotes"))) {
    EXPECT_TRUE(migrate(db).ok());
    // Width 2 and height 3 are the values listed() has to repeat for the metadata to agree.
    auto stmt = Statement::prepare(db, "INSERT INTO assets VALUES(?1,'image/png',2,3,?2,?3)");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind(1, std::string_view(hash)).ok());
    EXPECT_TRUE(stmt->bind(2, static_cast<std::int64_t>(bytes.size())).ok());
    EXPECT_TRUE(stmt->bind_blob(3, bytes).ok());
    EXPECT_TRUE(stmt->run().ok());
  }

  // The catalog entry matching the stored row when width is 2. Any other width gives an entry that
  // differs from the row in that one field.
  Json listed(std::uint64_t width) const {
    return Json{{"id", hash}, {"mime", "image/png"}, {"width", width}, {"height", 3u}, {"byteLength", bytes.size()}};
  }
};

TEST(CheckCatalog, ListedAndReferencedRowsMustBeProven) {
  CatalogFixture f;
  // Has the length and the characters of a real hash but no row, so it reaches the lookup; "ABC"
  // is refused for its form before any row is looked for.
  const std::string other = std::string(64, 'b');
  struct Case {
    std::string name;
    Json document;
    std::string error;  // empty: accepted
  };
  // "listed without row" puts an entry carrying the id of f.hash under the key of the other hash,
  // and the error names the key, so the lookup goes by member name. The last three cases have no
  // "assets" object at all: references found in the document are checked on their own, even one
  // nested in a bubble snapshot inside another lesson's text.
  const Case cases[] = {
      {"no catalog", Json::object(), ""},
      {"listed and matching", Json{{"assets", {{f.hash, f.listed(2)}}}}, ""},
      {"listed with another width", Json{{"assets", {{f.hash, f.listed(4)}}}}, "Metadati BLOB " + f.hash + " incoerenti"},
      {"listed without row", Json{{"assets", {{other, f.listed(2)}}}},
       "BLOB " + other + " mancante o corrotto; riferimento conservato"},
      {"listed under a malformed hash", Json{{"assets", {{"ABC", f.listed(2)}}}}, "Hash immagine non valido"},
      {"canvas image without row", Json{{"images", {{{"assetId", other}}}}},
       "BLOB " + other + " mancante o corrotto; riferimento conservato"},
      {"canvas image with row", Json{{"images", {{{"assetId", f.hash}}}}}, ""},
      {"managed image in a bubble snapshot of another lesson",
       Json::parse(R"({"navigation":{"documents":{"l":{"blocks":[{"content":{"type":"doc","content":[{"type":
           "inlineAnchor","attrs":{"snapshot":{"content":[{"type":"managedImage","attrs":{"assetId":")" +
                   other + R"("}}]}}}]}}]}}}})"),
       "BLOB " + other + " mancante o corrotto; riferimento conservato"},
  };
  for (const Case& c : cases) {
    const Status status = check_catalog(f.db, c.document);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().text();
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      // The whole message is compared here, since it must name the right hash.
      EXPECT_EQ(status.error().text(), c.error) << c.name;
    }
  }
}

TEST(CheckCatalog, AlteredBytesOfTheSameLengthAreCaught) {
  CatalogFixture f;
  // Upper case changes the bytes but not their number, so hash, width, height and byteLength in
  // the row still match the catalog. Only hashing the data again can find the change.
  ASSERT_TRUE(f.db.exec("UPDATE assets SET data=CAST(upper(CAST(data AS TEXT)) AS BLOB)").ok());
  const Status status = check_catalog(f.db, Json{{"assets", {{f.hash, f.listed(2)}}}});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "BLOB " + f.hash + " mancante o corrotto; riferimento conservato");
}

}  // namespace
}  // namespace velmora::archive
