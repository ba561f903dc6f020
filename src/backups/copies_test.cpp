/*
 * Checks file stamps, copy states and content digests on real files and SQLite databases in a
 * temporary folder. The file tests take one file through a series of conditions, so the order of
 * their steps matters. The digest test compares databases with the same rows, which must agree,
 * and then edited copies of a reference database, which must not.
 */
#include "backups/copies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/archive_fixture.h"
#include "archive/conversion.h"
#include "archive/schema.h"
#include "backups/backups_fixture.h"

namespace velmora::backups {
namespace {

using testing::damage_keeping_time;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(CopyFiles, StampAndDigestOfARegularFileOnly) {
  TempDir dir;
  const std::string file = dir.file("copy.bin");
  // 200,004 bytes are three full chunks (196,608) and a rest of 3,396, so a partly filled buffer
  // is hashed as well.
  write_bytes(file, std::string(200'000, 'x') + "tail");  // more than three read chunks
  const auto stamped = stamp(file);
  ASSERT_TRUE(stamped.ok()) << stamped.error().text();
  EXPECT_EQ(stamped->size, 200'004u);
  EXPECT_EQ(stamped->identity, *identity(file));
  EXPECT_EQ(digest(file).value(), sha256_hex(read_bytes(file)));

  ASSERT_EQ(::symlink(file.c_str(), dir.file("link.bin").c_str()), 0);
  // The second name also raises the link count of copy.bin itself, so its own stamp has to be
  // taken before this line.
  ASSERT_EQ(::link(file.c_str(), dir.file("second-name.bin").c_str()), 0);
  for (const std::string& refused :
       {dir.file("link.bin"), dir.file("second-name.bin"), dir.file("absent.bin"), dir.path().string()}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(stamp(refused).ok());
  }
  EXPECT_FALSE(digest(dir.file("link.bin")).ok()) << "a link is never followed";
  // The hard-linked name is not tried here, because digest() sets no limit on the number of links.
  EXPECT_FALSE(digest(dir.path().string()).ok());
}

TEST(CopyFiles, StateComparesTheStampOnly) {
  TempDir dir;
  const std::string file = dir.file("backup.velmoranotes");
  write_bytes(file, "copy bytes");
  Receipt receipt;
  receipt.path = file;
  receipt.stamp = *stamp(file);
  EXPECT_EQ(copy_state(receipt), CopyState::kVerifiedAtRecordedTime);

  damage_keeping_time(file, 3);
  EXPECT_EQ(copy_state(receipt), CopyState::kVerifiedAtRecordedTime) << "metadata only: content is not read";

  // The file grows from 10 to 18 bytes, so the stamp differs even where the clock is too coarse to
  // show a new modification time.
  write_bytes(file, "copy bytes, longer");
  EXPECT_EQ(copy_state(receipt), CopyState::kChanged);

  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(copy_state(receipt), CopyState::kMissing);

  // A folder under the copy's name passes the first lstat in copy_state() and is then refused by
  // stamp(), which gives "unavailable" and not "missing".
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  EXPECT_EQ(copy_state(receipt), CopyState::kUnavailable);

  EXPECT_EQ(copy_state_name(CopyState::kVerifiedAtRecordedTime), "verified-at-recorded-time");
  EXPECT_EQ(copy_state_name(CopyState::kChanged), "changed");
  EXPECT_EQ(copy_state_name(CopyState::kMissing), "missing");
  EXPECT_EQ(copy_state_name(CopyState::kUnavailable), "unavailable");
}

// An archive with the standard notebook, and its content digest through a fresh connection.
std::string digest_of(const std::string& path, const archive::Password* key) {
  // Failures are recorded with EXPECT because the ASSERT macros return without a value and cannot
  // be used in a function that returns a string.
  auto db = archive::connect_key(path, /*read_only=*/true, key);
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return "";
  auto digested = content_digest(*db);
  EXPECT_TRUE(digested.ok()) << digested.error().text();
  return digested.ok() ? *digested : "";
}

TEST(ContentDigest, EqualForCopiesWhateverThePageLayoutAndDifferentForAnyChangedValue) {
  TempDir dir;
  const std::string plain = dir.file("plain.velmoranotes");
  incremental::testing::write_snapshot_archive(plain, incremental::testing::standard_notebook());
  const std::string original = digest_of(plain, nullptr);
  // Stops here when there is no reference digest, since the comparisons below would mean nothing.
  ASSERT_FALSE(original.empty());
  {
    // A rebuilt file: the same rows on other pages.
    archive::Connection db = archive::testing::raw_connection(plain);
    ASSERT_TRUE(db.exec("VACUUM INTO '" + dir.file("rebuilt.velmoranotes") + "'").ok());
  }
  EXPECT_EQ(digest_of(dir.file("rebuilt.velmoranotes"), nullptr), original);

  const auto key = testing::password("segreto");
  const std::string keyed = dir.file("keyed.velmoranotes");
  incremental::testing::write_snapshot_archive(keyed, incremental::testing::standard_notebook(), key.get());
  // This copy is compared with its own keyed source and not with the plain reference.
  ASSERT_TRUE(archive::history_snapshot(keyed, dir.file("keyed-copy.velmoranotes"), key.get(), "archive-one").ok());
  EXPECT_EQ(digest_of(dir.file("keyed-copy.velmoranotes"), key.get()), digest_of(keyed, key.get()));

  // The changes cover an edited text, an edited asset column, a deletion in the search index and a
  // row in an extra table. The index is a virtual table and is not hashed itself, so its deletion
  // must show through the storage tables.
  const char* changes[] = {
      "UPDATE lessons SET title='Prima lezione!' WHERE id='lesson-a'",
      "UPDATE assets SET mime='image/jpeg'",
      "DELETE FROM search_index WHERE rowid=(SELECT min(rowid) FROM search_index)",  // only the index's storage
      "INSERT INTO incremental_runtime VALUES('k','v')",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    const std::string changed = dir.file("changed.velmoranotes");
    // copy_file() fails when the target exists, so the file of the previous round goes first. Each
    // change thus starts from the untouched archive and cannot pass on the strength of an earlier
    // one.
    std::filesystem::remove(changed);
    std::filesystem::copy_file(plain, changed);
    {
      // The inner block closes this connection before digest_of() opens the file through its own.
      archive::Connection db = archive::testing::raw_connection(changed);
      const Status applied = db.exec(change);
      if (!applied.ok()) {
        // incremental_runtime exists from version 5 on; make it for the row to land.
        ASSERT_TRUE(db.exec("CREATE TABLE incremental_runtime(key TEXT PRIMARY KEY,value TEXT NOT NULL);").ok());
        ASSERT_TRUE(db.exec(change).ok());
      }
    }
    EXPECT_NE(digest_of(changed, nullptr), original);
  }
}

}  // namespace
}  // namespace velmora::backups
