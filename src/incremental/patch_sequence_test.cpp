// A long randomised run of patches against a model notebook: after every patch each lesson the
// patch touched loads exactly as the model holds it, and the archive verifies deeply at the end.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "incremental/incremental_fixture.h"
#include "incremental/patch_model.h"
#include "incremental/lesson_store.h"
#include "incremental/save_patch.h"
#include "incremental/session.h"
#include "incremental/verify.h"

namespace velmora::incremental {
namespace {

using namespace testing;

TEST(PatchSequence, RandomPatchesKeepEveryLessonAsTheModelHoldsIt) {
  TempDir dir;
  const std::string path = dir.file("quaderno.velmoranotes");
  write_snapshot_archive(path, standard_notebook());
  auto opened = open_archive(path);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Hooks hooks{&*opened, std::nullopt};
  ArchiveHooks archive_hooks = hooks.get();
  archive_hooks.checkpoint = nullptr;  // copies are tested on their own; here they would only cost time
  ASSERT_TRUE(opened->db.exec("PRAGMA synchronous=OFF").ok());  // durability is not under test here

  Model model(standard_notebook());
  std::mt19937 rng(20260101);
  std::uint64_t revision = 0;
  int committed = 0;
  std::string previous;

  for (int step = 0; step < 300; ++step) {
    std::set<std::string> check;
    const std::string text = random_patch(model, rng, check);
    const Status saved = save_patch(opened->db, opened->state, archive_hooks, text, opened->state.session, ++revision);
    ASSERT_TRUE(saved.ok()) << "step " << step << ": " << saved.error().text() << "\n" << text;
    // A patch text equal to the last one is a replay: accepted, but not committed again.
    committed += text != previous;
    previous = text;
    for (const auto& id : check) {
      auto loaded = load_lesson(opened->db, opened->state, archive_hooks, id, opened->state.session, revision);
      ASSERT_TRUE(loaded.ok()) << "step " << step << " " << id << ": " << loaded.error().text();
      ASSERT_EQ(canonical_json(*loaded), canonical_json(model.expected(id))) << "step " << step << " " << id;
    }
  }
  EXPECT_EQ(opened->state.generation, committed);
  EXPECT_EQ(read_metadata(opened->db).value(), model.meta());
  auto checked = verify(opened->db, VerifyOptions{.deep = true, .search = true});
  ASSERT_TRUE(checked.ok()) << checked.error().text();

  // Every lesson, reopened from the file.
  const auto lessons = model.lessons();
  opened = Result<OpenedArchive>(Error::message("closed"));
  auto reopened = open_archive(path);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  Hooks again{&*reopened, std::nullopt};
  for (const auto& [id, lesson] : lessons) {
    auto loaded = load_lesson(reopened->db, reopened->state, again.get(), id, reopened->state.session, 0);
    ASSERT_TRUE(loaded.ok()) << id;
    EXPECT_EQ(canonical_json(*loaded), canonical_json(model.expected(id))) << id;
  }
}

}  // namespace
}  // namespace velmora::incremental
