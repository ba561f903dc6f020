// The ".bak" that follows the patches: after every patch it holds what a whole copy made at the
// same point would hold, and whenever it cannot be trusted the next patch copies the archive
// whole again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "archive/archive.h"
#include "archive/projection.h"
#include "assets/test_images.h"
#include "incremental/checkpoint.h"
#include "incremental/incremental_fixture.h"
#include "incremental/patch_model.h"
#include "incremental/search_query.h"
#include "incremental/session.h"

namespace velmora::incremental {
namespace {

using namespace testing;
namespace fs = std::filesystem;

bool stepped(archive::Statement& stmt) {
  auto row = stmt.step();
  EXPECT_TRUE(row.ok()) << row.error().text();
  return row.ok() && *row;
}

// Every row of every table, sorted per table: two files that hold the same data give equal dumps
// whatever their page layout.
std::map<std::string, std::vector<std::string>> dump(const archive::Connection& db) {
  std::map<std::string, std::vector<std::string>> tables;
  std::vector<std::string> names;
  {
    auto stmt = archive::Statement::prepare(db, "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE "
                                                "'sqlite_%' ORDER BY name");
    EXPECT_TRUE(stmt.ok());
    while (stmt.ok() && stepped(*stmt)) names.push_back(stmt->column_text(0));
  }
  for (const std::string& name : names) {
    auto stmt = archive::Statement::prepare(db, "SELECT * FROM \"" + name + "\"");
    EXPECT_TRUE(stmt.ok()) << name;
    if (!stmt.ok()) continue;
    std::vector<std::string>& rows = tables[name];
    while (stepped(*stmt)) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(stmt->get()); ++column) {
        row += std::to_string(stmt->column_type(column)) + ":" + stmt->column_blob(column) + "\x1f";
      }
      rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end());
  }
  return tables;
}

std::string search_page(const archive::Connection& db, std::int64_t generation, std::string_view text) {
  auto page = query(db, text, 0, 50, generation);
  return page.ok() ? to_json_text(*page) : "error: " + page.error().text();
}

// An archive of the standard notebook, open with a following checkpoint wired into its hooks.
class Following {
 public:
  explicit Following(const archive::Password* password, std::string path = {})
      : password_(password), path_(path.empty() ? dir_.file("quaderno.velmoranotes") : std::move(path)) {
    if (!fs::exists(path_)) write_snapshot_archive(path_, standard_notebook(), password);
    auto opened = open_archive(path_, password);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    opened_.emplace(std::move(opened).value());
    checkpoint_.emplace(path_, password);
  }

  ArchiveHooks hooks() {
    Hooks identity{&*opened_, std::nullopt, password_};
    ArchiveHooks hooks = identity.get();
    hooks.checkpoint = [this]() { return checkpoint_->prepare(opened_->db, opened_->state, "archive-one"); };
    hooks.committed = [this](const CommittedPatch& patch) {
      if (before_follow) before_follow();
      checkpoint_->follow(opened_->db, opened_->state, patch);
    };
    return hooks;
  }

  Status save(const std::string& text) {
    return save_patch(opened_->db, opened_->state, hooks(), text, opened_->state.session, opened_->state.revision + 1);
  }

  std::string bak() const { return path_ + ".bak"; }
  OpenedArchive& archive() { return *opened_; }
  Checkpoint& checkpoint() { return *checkpoint_; }
  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

  std::function<void()> before_follow;

 private:
  TempDir dir_;
  const archive::Password* password_;
  std::string path_;
  std::optional<OpenedArchive> opened_;
  std::optional<Checkpoint> checkpoint_;
};

class CheckpointFollowTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto made = archive::Password::make("parola segreta");
      ASSERT_TRUE(made.ok());
      password_ = *made;
    }
  }
  archive::SharedPassword password_;
};

// A few hundred random patches, with images stored between them: after each one the ".bak" holds
// every row the archive holds and answers searches the same, and it was copied whole only once.
TEST_P(CheckpointFollowTest, BakHoldsWhatAWholeCopyWouldAfterEveryPatch) {
  Following session(password_.get());
  Model model(standard_notebook());
  std::mt19937 rng(GetParam() ? 7041 : 1907);
  const int steps = GetParam() ? 100 : 300;
  std::optional<archive::Connection> reader;
  int images = 0;
  for (int step = 0; step < steps; ++step) {
    if (step % 40 == 17) {
      // An image pasted into a lesson: its bytes are stored first, on their own.
      const std::string bytes = assets::test_images::Png().size(3 + images, 2).bytes();
      ++images;
      auto meta = [&]() -> Result<assets::AssetMeta> {
        VL_ASSIGN_OR_RETURN(archive::Transaction tx, archive::Transaction::begin(session.archive().db, true));
        VL_ASSIGN_OR_RETURN(assets::AssetMeta stored, archive::insert_blob(session.archive().db, bytes));
        VL_RETURN_IF_ERROR(tx.commit());
        return stored;
      }();
      ASSERT_TRUE(meta.ok()) << meta.error().text();
      // Every other image is dropped before the save, as when a paste is undone.
      if (images % 2 == 1) {
        model.add_asset(meta->id, Json{{"id", meta->id}, {"mime", meta->mime}, {"width", meta->width},
                                       {"height", meta->height}, {"byteLength", meta->byte_length}});
        const std::string lesson_id = model.live_lessons().front();
        Json image = canvas_image(model.fresh("image"));
        image["assetId"] = meta->id;
        model.edit(lesson_id)["images"].push_back(image);
      }
    }
    std::set<std::string> check;
    const std::string text = random_patch(model, rng, check);
    const Status saved = session.save(text);
    ASSERT_TRUE(saved.ok()) << "step " << step << ": " << saved.error().text();
    ASSERT_TRUE(session.checkpoint().settle()) << "step " << step;
    if (!reader) {
      auto opened = archive::connect_key(session.bak(), true, password_.get());
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      reader.emplace(std::move(opened).value());
    }
    const auto theirs = dump(*reader);
    const auto ours = dump(session.archive().db);
    ASSERT_EQ(theirs.size(), ours.size());
    for (const auto& [table, rows] : ours) ASSERT_EQ(theirs.at(table), rows) << "step " << step << " table " << table;
    const std::int64_t generation = session.archive().state.generation;
    for (const char* text : {"testo", "nuovo", "lezione"}) {
      ASSERT_EQ(search_page(*reader, generation, text), search_page(session.archive().db, generation, text))
          << "step " << step;
    }
  }
  EXPECT_EQ(session.checkpoint().copies(), 1u);
  EXPECT_GE(session.checkpoint().replays(), static_cast<std::uint64_t>(steps - 2));
  // A whole copy made now holds the same rows as the followed ".bak".
  const std::string copy = session.dir().file("copia.velmoranotes");
  ASSERT_TRUE(checkpoint_snapshot(session.archive().db, copy, password_.get()).ok());
  auto copied = archive::connect_key(copy, true, password_.get());
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(dump(*copied), dump(*reader));
  auto deep = verify(*reader, VerifyOptions{.deep = true, .search = true});
  EXPECT_TRUE(deep.ok()) << deep.error().text();
}

std::string edit(int n) { return patch(nullptr, {lesson_b("testo " + std::to_string(n))}); }

void overwrite(const std::string& path, std::size_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Whatever happens to the ".bak" between two patches, the next patch notices it and copies the
// archive whole; a damaged ".bak" is kept aside first.
TEST_P(CheckpointFollowTest, BakTouchedBetweenPatchesIsCopiedWholeAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& bak, const archive::Password* password)> touch;
    bool preserved;
  };
  const std::vector<Case> cases = {
      {"changed by another connection",
       [](const std::string& bak, const archive::Password* password) {
         auto db = archive::connect_key(bak, false, password);
         ASSERT_TRUE(db.ok());
         ASSERT_TRUE(db->exec("UPDATE lessons SET title=title||'!' WHERE id='lesson-b'").ok());
       },
       true},
      {"replaced by a copy of itself",
       [](const std::string& bak, const archive::Password*) {
         fs::copy_file(bak, bak + ".other");
         fs::rename(bak + ".other", bak);
       },
       false},
      {"deleted", [](const std::string& bak, const archive::Password*) { fs::remove(bak); }, false},
      {"damaged",
       [](const std::string& bak, const archive::Password* password) {
         // The cells at the end of an index page: the file still opens, its integrity pass fails.
         std::int64_t root = 0;
         {
           auto db = archive::connect_key(bak, true, password);
           ASSERT_TRUE(db.ok());
           root = archive::query_int(*db, "SELECT rootpage FROM sqlite_schema WHERE name='tree_parent_order'")
                      .value()
                      .value_or(0);
           ASSERT_GT(root, 1);
         }
         overwrite(bak, static_cast<std::size_t>(root) * 4096 - 40, std::string(40, 'Z'));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Following session(password_.get());
    ASSERT_TRUE(session.save(edit(1)).ok());
    ASSERT_TRUE(session.save(edit(2)).ok());
    ASSERT_TRUE(session.checkpoint().settle());
    ASSERT_EQ(session.checkpoint().copies(), 1u);
    c.touch(session.bak(), password_.get());
    ASSERT_TRUE(session.save(edit(3)).ok());
    EXPECT_EQ(session.checkpoint().copies(), 2u);
    ASSERT_TRUE(session.checkpoint().settle());
    // The ".bak" was made from the archive as it stood before the third patch, then followed it.
    auto bak = archive::connect_key(session.bak(), true, password_.get());
    ASSERT_TRUE(bak.ok());
    EXPECT_EQ(dump(*bak), dump(session.archive().db));
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(session.dir().path())) {
      kept = kept || entry.path().filename().string().find(".preserved") != std::string::npos;
    }
    EXPECT_EQ(kept, c.preserved);
    ASSERT_TRUE(session.save(edit(4)).ok());
    EXPECT_EQ(session.checkpoint().copies(), 2u);
  }
}

// The replay does its work right after a commit but commits only when the next patch is about to
// write: until then every reader of the ".bak" finds the state before the last patch, and a
// session that ends there leaves it so, with no journal behind.
TEST_P(CheckpointFollowTest, BakKeepsTheStateBeforeTheLastPatchUntilTheNextOneWrites) {
  // The generation and the edited block's text, as a reader of the file finds them.
  auto seen = [&](const std::string& bak) -> std::pair<std::int64_t, bool> {
    auto db = archive::connect_key(bak, true, password_.get());
    EXPECT_TRUE(db.ok()) << db.error().text();
    if (!db.ok()) return {-1, false};
    const auto generation = archive::query_int(*db, "SELECT generation FROM archive_meta");
    const auto block = archive::query_text(*db, "SELECT payload FROM blocks WHERE id='block-b'");
    EXPECT_TRUE(generation.ok() && block.ok());
    if (!generation.ok() || !block.ok()) return {-1, false};
    const std::string expected = "testo " + std::to_string(generation->value_or(-1));
    return {generation->value_or(-1), block->value_or("").find(expected) != std::string::npos};
  };
  TempDir shared;
  const std::string path = shared.file("quaderno.velmoranotes");
  const std::string bak = path + ".bak";
  {
    Following session(password_.get(), path);
    ASSERT_TRUE(session.save(edit(1)).ok());
    ASSERT_TRUE(session.save(edit(2)).ok());
    EXPECT_EQ(seen(bak), std::make_pair(std::int64_t{1}, true));
    ASSERT_TRUE(session.save(edit(3)).ok());
    EXPECT_EQ(seen(bak), std::make_pair(std::int64_t{2}, true));
    EXPECT_EQ(session.checkpoint().copies(), 1u);
  }
  EXPECT_EQ(seen(bak), std::make_pair(std::int64_t{2}, true));
  EXPECT_FALSE(fs::exists(bak + "-journal"));
}

// A replay that cannot write the ".bak" leaves the archive as the patch made it; the next patch
// copies the archive whole and saves.
TEST_P(CheckpointFollowTest, FailedReplayLeavesTheArchiveAndTheNextSaveCopiesWhole) {
  Following session(password_.get());
  ASSERT_TRUE(session.save(edit(1)).ok());
  std::optional<archive::Connection> holder;
  session.before_follow = [&] {
    auto db = archive::connect_key(session.bak(), false, password_.get());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("PRAGMA busy_timeout=0; BEGIN EXCLUSIVE").ok());
    holder.emplace(std::move(db).value());
  };
  ASSERT_TRUE(session.save(edit(2)).ok());
  EXPECT_FALSE(session.checkpoint().settle());
  session.before_follow = nullptr;
  holder.reset();
  auto loaded = load_lesson(session.archive().db, session.archive().state, {}, "lesson-b",
                            session.archive().state.session, session.archive().state.revision);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->at("blocks"), lesson_b("testo 2")["blocks"]);
  ASSERT_TRUE(session.save(edit(3)).ok());
  EXPECT_EQ(session.checkpoint().copies(), 2u);
  ASSERT_TRUE(session.checkpoint().settle());
  auto bak = archive::connect_key(session.bak(), true, password_.get());
  ASSERT_TRUE(bak.ok());
  EXPECT_EQ(dump(*bak), dump(session.archive().db));
}

// A process killed after the archive committed a patch and before the ".bak" followed it: the
// ".bak" holds the state before that patch, restoring from it gives that state, and the next
// session starts with a whole copy.
TEST_P(CheckpointFollowTest, KilledBetweenTheArchiveCommitAndTheBakKeepsARestorableBak) {
  TempDir shared;
  const std::string path = shared.file("quaderno.velmoranotes");
  // The child saves three patches and dies right after the archive committed the third.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Following session(password_.get(), path);
    bool ok = session.save(edit(1)).ok() && session.save(edit(2)).ok() && session.checkpoint().settle();
    session.before_follow = [] { ::kill(::getpid(), SIGKILL); };
    ok = ok && session.save(edit(3)).ok();
    ::_exit(ok ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  {
    auto seen = archive::connect_key(path, true, password_.get());
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(archive::query_int(*seen, "SELECT generation FROM archive_meta").value().value_or(-1), 3);
    auto bak = archive::connect_key(path + ".bak", true, password_.get());
    ASSERT_TRUE(bak.ok());
    EXPECT_EQ(archive::query_int(*bak, "SELECT generation FROM archive_meta").value().value_or(-1), 2);
  }
  // Restoring from the ".bak" gives the archive as it stood before the last patch.
  const Status restored = archive::Archive::restore_backup_key(path, std::string("archive-one"), password_.get());
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  {
    auto reopened = open_archive(path, password_.get());
    ASSERT_TRUE(reopened.ok()) << reopened.error().text();
    EXPECT_EQ(reopened->state.generation, 2);
    auto loaded = load_lesson(reopened->db, reopened->state, {}, "lesson-b", reopened->state.session, 0);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded->at("blocks"), lesson_b("testo 2")["blocks"]);
  }
  // The next session starts with a whole copy, then follows.
  Following next(password_.get(), path);
  ASSERT_TRUE(next.save(edit(4)).ok());
  EXPECT_EQ(next.checkpoint().copies(), 1u);
  ASSERT_TRUE(next.save(edit(5)).ok());
  EXPECT_TRUE(next.checkpoint().settle());
  EXPECT_EQ(next.checkpoint().copies(), 1u);
  EXPECT_EQ(next.checkpoint().replays(), 2u);  // the first patch too, once copied
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, CheckpointFollowTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace velmora::incremental
