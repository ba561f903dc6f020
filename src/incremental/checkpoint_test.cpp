/*
 * Drives write_checkpoint, checkpoint_snapshot and backup_stamp directly against a real archive on
 * disk, without the background replay. The fixture builds and opens a fresh archive for each test,
 * plain or encrypted by the test parameter. Its stamp is handed to each checkpoint in turn, so a
 * second call meets a ".bak" it can recognise as its own. Outcomes are judged from the files
 * themselves: copies are opened on new connections and verified, and the directory is searched for
 * leftovers.
 */
#include "incremental/checkpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "archive/fault_vfs.h"
#include "fs/fault_sweep.h"
#include "incremental/incremental_fixture.h"
#include "incremental/session.h"

namespace velmora::incremental {
namespace {

using namespace testing;

// Matches by substring of the file name and does not look into subdirectories. Directory order is
// unspecified, so callers check the count before using an index.
std::vector<std::string> files_matching(const TempDir& dir, const std::string& part) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

// A failed query or a missing value becomes a marker string, so the caller's comparison fails
// visibly instead of reading an empty result.
std::string text_of(const archive::Connection& db, const std::string& sql) {
  auto value = archive::query_text(db, sql);
  EXPECT_TRUE(value.ok()) << sql;
  return value.ok() ? value->value_or("<null>") : "<error>";
}

class CheckpointTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto made = archive::Password::make("parola segreta");
      ASSERT_TRUE(made.ok());
      password_ = *made;
    }
    path_ = dir_.file("quaderno.velmoranotes");
    write_snapshot_archive(path_, standard_notebook(), password_.get());
    auto opened = open_archive(path_, password_.get());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    opened_.emplace(std::move(opened).value());
  }

  // Reuses stamp_ across calls. When the stamp does not match the ".bak", the id "archive-one"
  // decides whether that file counts as a copy of this archive or has to be preserved.
  Status checkpoint() { return write_checkpoint(opened_->db, path_, password_.get(), "archive-one", &stamp_); }

  // Members are destroyed in reverse order, so the open archive goes before the password and the
  // directory it depends on.
  TempDir dir_;
  std::string path_;
  archive::SharedPassword password_;
  std::optional<OpenedArchive> opened_;
  std::optional<std::string> stamp_;
};

TEST_P(CheckpointTest, CopyVerifiesLikeTheSourceAndReopensTheSame) {
  const std::string copy_path = dir_.file("copia.velmoranotes");
  auto copied = checkpoint_snapshot(opened_->db, copy_path, password_.get());
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  auto source = verify(opened_->db, VerifyOptions{});
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(*copied, *source);
  // Shows that the notebook really holds an image, so the equality above also covers a stored
  // asset.
  EXPECT_EQ(copied->assets, 1u);

  auto reopened = archive::connect_key(copy_path, true, password_.get());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(text_of(*reopened, "SELECT raw FROM workspace"), opened_->state.document);
  auto deep = verify(*reopened, VerifyOptions{.deep = true, .search = true});
  EXPECT_TRUE(deep.ok()) << deep.error().text();
  // An encrypted archive gives an encrypted copy.
  EXPECT_EQ(read_file(copy_path).starts_with("SQLite format 3"), !GetParam());
}

// Cleanup after a failure removes the destination, so this also proves that a file which was there
// beforehand is spared.
TEST_P(CheckpointTest, CopyNeverReplacesAnExistingFile) {
  const std::string copy_path = dir_.file("copia.velmoranotes");
  { std::ofstream(copy_path) << "mio"; }
  ASSERT_FALSE(checkpoint_snapshot(opened_->db, copy_path, password_.get()).ok());
  EXPECT_EQ(read_file(copy_path), "mio");
}

TEST_P(CheckpointTest, OwnBakIsReplacedAndAForeignOneIsKept) {
  ASSERT_TRUE(checkpoint().ok());
  const std::string bak = path_ + ".bak";
  ASSERT_TRUE(stamp_.has_value());
  EXPECT_EQ(*stamp_, backup_stamp(bak).value());

  // Our own last copy is simply replaced: nothing is kept.
  ASSERT_TRUE(checkpoint().ok());
  EXPECT_TRUE(files_matching(dir_, ".preserved").empty());

  // A file put there by someone else is not ours: it is kept before being replaced.
  std::filesystem::remove(bak);
  { std::ofstream(bak) << "non un archivio"; }
  // stamp_ still describes the removed copy, so the text file fails the stamp comparison and then
  // the verification, which is what gets it preserved.
  ASSERT_TRUE(checkpoint().ok());
  const auto kept = files_matching(dir_, ".preserved");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(dir_.file(kept[0])), "non un archivio");
  auto reopened = archive::connect_key(bak, true, password_.get());
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE(verify(*reopened, VerifyOptions{.deep = true, .search = true}).ok());
}

TEST_P(CheckpointTest, TouchedBakIsRecognisedByItsStamp) {
  ASSERT_TRUE(checkpoint().ok());
  const std::string bak = path_ + ".bak";
  const std::string before = backup_stamp(bak).value();
  // Lets the clock move on, so that the file times can differ from those in the first stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  { std::ofstream(bak, std::ios::app) << ""; }
  // Sets the length to its current value. Device, inode, size and bytes stay the same, so only the
  // time fields can change the stamp.
  ASSERT_EQ(::truncate(bak.c_str(), static_cast<off_t>(std::filesystem::file_size(bak))), 0);
  EXPECT_NE(backup_stamp(bak).value(), before);
  // Still a valid checkpoint of this archive: replaced without keeping a copy.
  ASSERT_TRUE(checkpoint().ok());
  EXPECT_TRUE(files_matching(dir_, ".preserved").empty());
}

// Every call of the checkpoint failing in turn, the database's own writes and flushes of the copy
// included: the archive and the previous checkpoint stay whole, no staged copy is left, and the
// next checkpoint succeeds.
TEST_P(CheckpointTest, EveryFailingCallLeavesTheArchiveAndThePreviousCheckpoint) {
  // An encrypted archive makes the same file calls; deriving its key for every attempt would
  // only make the run minutes long.
  if (GetParam()) GTEST_SKIP() << "the plain archive covers the same calls";
  using fs::Op;
  ASSERT_TRUE(archive::fault_vfs::install().ok());
  ASSERT_TRUE(checkpoint().ok());
  const std::string bak = path_ + ".bak";
  const std::string archive_before = file_digest(path_);
  fs::FaultEnv env;
  fs::ScopedEnv scoped(env);
  // An ASSERT in here leaves only the lambda, so the sweep carries on after a failed check.
  auto good_checkpoint = [&] {
    auto copy = archive::connect_key(bak, true, password_.get());
    ASSERT_TRUE(copy.ok()) << copy.error().text();
    EXPECT_TRUE(verify(*copy, VerifyOptions{.deep = true, .search = true}).ok());
  };
  // The empty callback restores nothing between attempts: the archive, the ".bak" and stamp_ carry
  // over from one injected failure to the next.
  const int injected = fs::testing::sweep(
      env, {Op::kOpen, Op::kWrite, Op::kSync, Op::kSyncDir, Op::kRename, Op::kUnlink, Op::kStat}, {ENOSPC, EIO},
      [] {},
      [&] { return checkpoint(); },
      [&](const fs::testing::SweepStep&, const Status& status) {
        // An injected failure may be tolerated, so success is accepted too; the file checks below
        // apply either way.
        if (!status.ok()) {
          EXPECT_FALSE(status.error().text().empty());
        }
        EXPECT_EQ(file_digest(path_), archive_before);
        EXPECT_TRUE(verify(opened_->db, VerifyOptions{.deep = true}).ok());
        good_checkpoint();
        EXPECT_TRUE(files_matching(dir_, ".tmp").empty());
        EXPECT_TRUE(files_matching(dir_, ".preserved").empty());
        EXPECT_TRUE(files_matching(dir_, "-journal").empty());
      });
  // Without a minimum count, a sweep that injected nothing would pass.
  EXPECT_GT(injected, 10);
  ASSERT_TRUE(checkpoint().ok());
  EXPECT_EQ(*stamp_, backup_stamp(bak).value());
  good_checkpoint();
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, CheckpointTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "encrypted" : "plain"; });

TEST(BackupStamp, HasSevenNumbersAndFailsForAMissingFile) {
  TempDir dir;
  const std::string path = dir.file("f");
  { std::ofstream(path) << "abc"; }
  const std::string stamp = backup_stamp(path).value();
  // Seven fields are joined by six colons. The three bytes "abc" give a size of 3, and searching
  // with both colons keeps a field such as 13 from matching.
  EXPECT_EQ(std::count(stamp.begin(), stamp.end(), ':'), 6);
  EXPECT_NE(stamp.find(":3:"), std::string::npos);  // the size
  EXPECT_FALSE(backup_stamp(dir.file("assente")).ok());
}

}  // namespace
}  // namespace velmora::incremental
