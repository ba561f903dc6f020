// Test fixtures for archive files: fresh temporary directories, small notebook documents, and
// hand-made archives of the historical schema versions 1 to 3 built with the statements those
// versions used.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "archive/projection.h"
#include "archive/schema.h"
#include "archive/sqlite.h"
#include "core/unique.h"

namespace velmora::archive::testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("velmora-archive-" + unique())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void touch(const std::string& path) { write_file(path, ""); }

inline std::int64_t int_of(const Connection& db, const std::string& sql) {
  auto value = query_int(db, sql);
  EXPECT_TRUE(value.ok()) << sql << ": " << (value.ok() ? "" : value.error().text());
  return value.ok() ? value->value_or(-1) : -1;
}

inline std::string text_of(const Connection& db, const std::string& sql) {
  auto value = query_text(db, sql);
  EXPECT_TRUE(value.ok()) << sql << ": " << (value.ok() ? "" : value.error().text());
  return value.ok() ? value->value_or("<null>") : "<error>";
}

// A plain connection of the bare library, for writing fixtures and tampering the way another
// program would; it creates the file when missing.
inline Connection raw_connection(const std::string& path) {
  auto db = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

// A notebook of two lessons in one folder: the active lesson has a block with an inline anchor
// tied to a bubble, the other lesson one plain block.
inline std::string notebook(const std::string& archive_id = "archive-one", const std::string& word = "città") {
  return R"({"version":1,"id":"lesson-a","title":"Prima lezione","archiveId":")" + archive_id +
         R"(","blocks":[{"id":"block-a","title":"Appunti","position":{"x":0,"y":0},"width":400,)"
         R"("content":{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Perché la )" +
         word +
         R"( "},{"type":"inlineAnchor","attrs":{"id":"anchor-a","bubbleId":"bubble-a"}}]}]}}],)"
         R"("bubbles":{"bubble-a":{"id":"bubble-a","title":"Nota","position":{"x":500,"y":0},"width":300,"height":200,)"
         R"("open":true,"content":{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"è bella"}]}]}}},)"
         R"("viewport":{"x":0,"y":0,"zoom":1},"showLines":true,)"
         R"("navigation":{"nodes":[)"
         R"({"id":"folder-a","kind":"folder","title":"Corso","parentId":null,"order":0,"expanded":true,)"
         R"("createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T00:00:00.000Z","deletedAt":null},)"
         R"({"id":"lesson-a","kind":"lesson","title":"Prima lezione","parentId":"folder-a","order":0,"expanded":false,)"
         R"("createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-02T00:00:00.000Z","deletedAt":null},)"
         R"({"id":"lesson-b","kind":"lesson","title":"Seconda","parentId":"folder-a","order":1,"expanded":false,)"
         R"("createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-03T00:00:00.000Z","deletedAt":null}],)"
         R"("documents":{"lesson-b":{"version":1,"id":"lesson-b","title":"Seconda","blocks":[{"id":"block-b",)"
         R"("title":"","position":{"x":10,"y":20},"width":300,"content":{"type":"doc","content":[{"type":"paragraph",)"
         R"("content":[{"type":"text","text":"Secondo blocco"}]}]}}],"bubbles":{},"viewport":{"x":0,"y":0,"zoom":1},)"
         R"("showLines":false}}}})";
}

// Builds an archive as the program of schema `version` (1, 2 or 3) left it: its own statements,
// `user_version` = version, and, when given, the document with its projection; encrypted when a
// password is given.
inline void historical_archive(const std::string& path, int version, const std::optional<std::string>& document,
                               const Password* password = nullptr) {
  touch(path);
  auto keyed = connect_key(path, false, password);
  ASSERT_TRUE(keyed.ok()) << keyed.error().text();
  Connection db = std::move(keyed).value();
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE;" + std::string(kVersion1Batch) + "COMMIT;").ok());
  if (version >= 2) {
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE;" + std::string(kVersion2Step) + "PRAGMA user_version=2;COMMIT;").ok());
  }
  if (version >= 3) {
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE;" + std::string(kVersion3Batch) +
                        "INSERT INTO schema_migrations(version) VALUES(3);PRAGMA user_version=3;COMMIT;")
                    .ok());
  }
  if (document) {
    ASSERT_TRUE(db.exec("PRAGMA foreign_keys=ON; BEGIN IMMEDIATE").ok());
    const Status written = write_document(db, *document);
    ASSERT_TRUE(written.ok()) << written.error().text();
    ASSERT_TRUE(db.exec("COMMIT").ok());
  }
}

// Leaves `path` as a writer killed in the middle of a long transaction leaves it. A child process
// begins a transaction that raises the generation and adds a table of 400 KB through a one-page
// cache, so changed pages reach the file while the journal holds the originals; then it is killed
// with SIGKILL (no flushes needed: the process dies, the system keeps what it wrote). The journal is hot from then on. Call with no connection to `path` open.
inline void kill_writer_mid_transaction(const std::string& path, const Password* password) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto db = connect_key(path, false, password);
    if (!db.ok()) ::_exit(1);
    const Status started = db->exec(
        "PRAGMA cache_size=1; PRAGMA synchronous=OFF; BEGIN IMMEDIATE;"
        "UPDATE archive_meta SET generation=generation+1000;"
        "CREATE TABLE killed_writer(n INTEGER PRIMARY KEY, filler BLOB NOT NULL);"
        "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM k WHERE n<100)"
        " INSERT INTO killed_writer SELECT n, randomblob(4000) FROM k;");
    if (!started.ok()) ::_exit(2);
    if (::write(ready[1], "x", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool under_way = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(under_way) << "the writer stopped before its transaction was under way, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
}

}  // namespace velmora::archive::testing
