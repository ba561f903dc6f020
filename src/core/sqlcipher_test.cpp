// The database library we build must be the SQLCipher the archive format relies on: keyed
// pages, FTS5 with the unicode61 tokenizer, fts5vocab, and refusal of a wrong key.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

struct Close {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, Close>;

Db open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite usually hands back a handle even when opening fails, and it must still be closed, so it
  // gets its owner before rc is checked.
  Db db(raw);
  EXPECT_EQ(rc, SQLITE_OK);
  return db;
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Returns the first column of the first row. Failures come back as text too, so a comparison in a
// test shows the reason; SQL NULL becomes an empty string.
std::string text(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return "prepare failed: " + std::string(sqlite3_errmsg(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return "no row";
  const auto* value = sqlite3_column_text(stmt.get(), 0);
  return value ? reinterpret_cast<const char*>(value) : "";
}

TEST(SqlCipher, KeyedDatabaseSearchAndWrongKey) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-sqlcipher-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "t.db").string();
  {
    Db db = open(path);
    // The key must be set before anything touches the database pages; 13 is the byte length of the
    // passphrase.
    ASSERT_EQ(sqlite3_key(db.get(), "correct horse", 13), SQLITE_OK);
    EXPECT_EQ(text(db.get(), "PRAGMA cipher_version"), "4.14.0 community");
    ASSERT_EQ(exec(db.get(), "CREATE VIRTUAL TABLE f USING fts5(body, tokenize='unicode61 remove_diacritics 2');"
                             "INSERT INTO f(body) VALUES ('Perché la città è bella');"
                             "CREATE VIRTUAL TABLE v USING fts5vocab(f, 'row');"),
              SQLITE_OK)
        << sqlite3_errmsg(db.get());
    // The tokenizer folds case and strips accents, so the stored "città" is found as citta and
    // "Perché" is indexed as perche.
    EXPECT_EQ(text(db.get(), "SELECT count(*) FROM f WHERE f MATCH 'citta'"), "1");
    EXPECT_EQ(text(db.get(), "SELECT count(*) FROM v WHERE term='perche'"), "1");
    EXPECT_EQ(text(db.get(), "SELECT json_valid('{\"a\":1}')"), "1");
  }
  {
    // The first connection was closed at the end of its block, so this one has to decrypt the
    // pages from the file.
    Db db = open(path);
    ASSERT_EQ(sqlite3_key(db.get(), "correct horse", 13), SQLITE_OK);
    EXPECT_EQ(text(db.get(), "SELECT body FROM f"), "Perché la città è bella");
  }
  {
    Db db = open(path);
    // Setting a wrong key still reports success, because nothing is read yet; the mismatch shows
    // at the first query.
    ASSERT_EQ(sqlite3_key(db.get(), "wrong", 5), SQLITE_OK);
    EXPECT_NE(exec(db.get(), "SELECT count(*) FROM sqlite_schema"), SQLITE_OK);
  }
  {
    Db db = open(path);  // no key at all: the file is not a plain database
    EXPECT_EQ(exec(db.get(), "SELECT count(*) FROM sqlite_schema"), SQLITE_NOTADB);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
