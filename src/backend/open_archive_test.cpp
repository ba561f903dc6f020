// The open archive of a session: it opens after the light checks, its full verification runs
// on its own connection while the session reads, and the first patch waits for it.
#include "backend/open_archive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "archive/schema.h"
#include "incremental/incremental_fixture.h"

namespace velmora::backend {
namespace {

using namespace incremental::testing;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string edit(int n) { return patch(nullptr, {lesson_b("testo " + std::to_string(n))}); }

// A version-5 archive of the standard notebook at `path`.
void make_archive(const std::string& path) {
  write_snapshot_archive(path, standard_notebook());
  auto upgraded = OpenArchive::open(path, nullptr);
  ASSERT_TRUE(upgraded.ok()) << upgraded.error().text();
}

void wait_for_verification(const OpenArchive& archive) {
  for (int i = 0; i < 3000 && archive.verifying(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(archive.verifying());
}

// Damage that only the passes over the whole file can see: opening and reading never meet it.
struct HiddenDamage {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* refusal;  // the start of the first save's error
};

// The cells of an index page that opening and reading never use are overwritten.
void overwrite_index_page(const std::string& path) {
  std::int64_t root = 0;
  {
    auto db = archive::connect_key(path, true, nullptr);
    ASSERT_TRUE(db.ok());
    root = archive::query_int(*db, "SELECT rootpage FROM sqlite_schema WHERE name='tree_parent_order'").value().value_or(0);
    ASSERT_GT(root, 1);
  }
  std::string bytes = read_file(path);
  const std::size_t page_end = static_cast<std::size_t>(root) * 4096;
  for (std::size_t i = page_end - 40; i < page_end; ++i) bytes[i] = 'Z';
  write_file(path, bytes);
}

// An anchor names a bubble that does not exist; every count stays as it was.
void dangle_an_anchor(const std::string& path) {
  auto db = archive::connect_key(path, false, nullptr);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys=OFF; UPDATE anchors SET bubble_id='bubble-gone' WHERE rowid=(SELECT "
                       "min(rowid) FROM anchors)")
                  .ok());
  ASSERT_EQ(archive::query_int(*db, "SELECT changes()").value().value_or(0), 1);
}

TEST(OpenArchiveVerification, HiddenDamageOpensForReadingAndRefusesTheFirstSave) {
  const HiddenDamage cases[] = {
      {"damaged index page", overwrite_index_page, "Integrità SQLite: "},
      {"dangling link", dangle_an_anchor, "Vincoli dei collegamenti non validi"},
  };
  for (const HiddenDamage& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("quaderno.velmoranotes");
    make_archive(path);
    c.make(path);

    auto opened = OpenArchive::open(path, nullptr);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto loaded = opened->session_load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    auto lesson = opened->load_lesson("lesson-b", loaded->session, 0);
    ASSERT_TRUE(lesson.ok()) << lesson.error().text();

    const Status saved = opened->save_patch(edit(1), loaded->session, 1);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text().rfind(c.refusal, 0), 0u) << saved.error().text();
    // Refused again, never written: the archive is still at generation 0 and has no ".bak".
    EXPECT_FALSE(opened->save_patch(edit(2), loaded->session, 2).ok());
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
  }
}

TEST(OpenArchiveVerification, SoundArchiveSavesOnceItsVerificationEnded) {
  TempDir dir;
  const std::string path = dir.file("quaderno.velmoranotes");
  make_archive(path);
  auto opened = OpenArchive::open(path, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto loaded = opened->session_load();
  ASSERT_TRUE(loaded.ok());
  wait_for_verification(*opened);
  const Status first = opened->save_patch(edit(1), loaded->session, 1);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(opened->save_patch(edit(2), loaded->session, 2).ok());
  auto lesson = opened->load_lesson("lesson-b", loaded->session, 2);
  ASSERT_TRUE(lesson.ok()) << lesson.error().text();
  EXPECT_EQ(lesson->at("blocks"), lesson_b("testo 2")["blocks"]);
}

// Saving straight after opening waits for the verification rather than failing.
TEST(OpenArchiveVerification, FirstSaveRightAfterOpeningWaitsForTheVerification) {
  TempDir dir;
  const std::string path = dir.file("quaderno.velmoranotes");
  make_archive(path);
  auto opened = OpenArchive::open(path, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto loaded = opened->session_load();
  ASSERT_TRUE(loaded.ok());
  const Status saved = opened->save_patch(edit(1), loaded->session, 1);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_FALSE(opened->verifying());
  EXPECT_TRUE(std::filesystem::exists(path + ".bak"));
}

}  // namespace
}  // namespace velmora::backend
