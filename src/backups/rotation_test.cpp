/*
 * Tests the cleanup of old copies on real backup files, looking at both the receipts in the
 * catalog and the files on disk. Copies are made by runs of the fixture; cleanup then starts
 * either at the end of such a run or through a direct call of rotate(), whose answer is compared.
 * Where cleanup is refused, the files and receipts must all still be there. Tests that need more
 * copies than the retention allows make them before turning cleanup on.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "archive/archive_fixture.h"
#include "backups/backups_fixture.h"
#include "backups/copies.h"
#include "backups/service.h"

namespace velmora::backups {
namespace {

using testing::BackupFixture;
using testing::exists;
using testing::names_in;

const std::string kNotProven = "Proprietà o integrità del backup non dimostrabile: copia conservata";

std::string folder_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::vector<std::string> ids_of(const Origin& origin) {
  std::vector<std::string> ids;
  for (const Receipt& receipt : origin.receipts) ids.push_back(receipt.id);
  return ids;
}

// `count` successful runs, one millisecond apart.
std::vector<Receipt> runs(BackupFixture& f, int count) {
  for (int i = 0; i < count; ++i) {
    const Status ran = f.run(10'000 + i);
    EXPECT_TRUE(ran.ok()) << ran.error().text();
  }
  // Returns the receipts still in the catalog after the last run, so copies cleaned up on the way
  // are not among them.
  return f.origin().receipts;
}

TEST(Rotation, DeletesOnlyOlderCopiesBeyondTheRetentionWhenCleanupIsOn) {
  struct Case {
    const char* name;
    std::int64_t retention;
    bool cleanup;
    int runs;
    std::size_t kept;
  };
  const Case cases[] = {
      {"retention 3, five copies", 3, true, 5, 3},
      {"retention 1 keeps only the newest", 1, true, 3, 1},
      {"cleanup off keeps everything", 1, false, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupFixture f;
    f.set_settings(c.retention, c.cleanup);
    const std::vector<Receipt> made = [&] {
      std::vector<Receipt> all;
      for (int i = 0; i < c.runs; ++i) {
        EXPECT_TRUE(f.run(10'000 + i).ok());
        // Each receipt is taken right after its run, before a later run can remove it; the catalog
        // at the end would no longer list the deleted ones.
        all.push_back(f.origin().receipts.back());
      }
      return all;
    }();
    const Origin origin = f.origin();
    ASSERT_EQ(origin.receipts.size(), c.kept);
    EXPECT_FALSE(origin.cleanup_warning.has_value());
    for (std::size_t i = 0; i < made.size(); ++i) {
      // With five runs and three kept, indexes 0 and 1 must be gone and 2 to 4 present.
      const bool kept = i >= made.size() - c.kept;
      EXPECT_EQ(exists(made[i].path), kept) << i;
      EXPECT_TRUE(exists(folder_of(made[i].path))) << "copy folders stay";
      if (!kept) {
        EXPECT_TRUE(names_in(folder_of(made[i].path)).empty());
      }
    }
    EXPECT_EQ(origin.receipts.back().id, made.back().id);
  }
}

TEST(Rotation, NeverDeletesAFileTheServiceDidNotRecord) {
  BackupFixture f;
  // at() throws when the run left no receipt, where an index would read past the end.
  const Receipt first = runs(f, 1).at(0);
  const std::string copy_folder = folder_of(first.path);
  const std::string origin_folder = folder_of(copy_folder);
  const std::string namespace_folder = folder_of(origin_folder);
  // One foreign file at each level, from the base folder down to the folder of the very copy that
  // will be deleted.
  const std::vector<std::string> foreign = {
      folder_of(namespace_folder) + "/nota.txt",
      namespace_folder + "/nota.txt",
      origin_folder + "/nota.txt",
      copy_folder + "/nota.txt",
      origin_folder + "/1-1-1/backup.velmoranotes",  // looks like a copy, has no receipt
  };
  for (const std::string& path : foreign) {
    // Needed for the last path, whose folder does not exist yet.
    std::filesystem::create_directories(folder_of(path));
    testing::write_bytes(path, "not made by the service");
  }
  f.set_settings(1, true);
  runs(f, 2);
  EXPECT_EQ(f.origin().receipts.size(), 1u);
  // Shows that cleanup really ran; without this, the surviving foreign files would prove nothing.
  EXPECT_FALSE(exists(first.path));
  for (const std::string& path : foreign) EXPECT_TRUE(exists(path)) << path;
}

TEST(Rotation, AProtectedHistoryKeepsEveryCopy) {
  BackupFixture f;
  const std::vector<Receipt> made = runs(f, 3);
  ASSERT_TRUE(f.service().protect_history(f.source()).ok());
  const std::string id = f.origin().id;
  // Even a catalog that says cleanup is on with retention 1.
  ASSERT_TRUE(f.service()
                  .update_origin(id,
                                 [](Origin& o) {
                                   o.settings.cleanup = true;
                                   o.settings.retention = 1;
                                 })
                  .ok());
  // No text is expected, because protection is a normal reason to do nothing. Without it, three
  // receipts against a retention of 1 would make two candidates.
  EXPECT_FALSE(f.service().rotate(id, f.source()).has_value());
  for (const Receipt& receipt : made) EXPECT_TRUE(exists(receipt.path));
  EXPECT_EQ(ids_of(f.origin()).size(), 3u);
}

TEST(Rotation, StopsAtTheFirstDoubtKeepsEverythingAndSaysWhy) {
  struct Case {
    const char* name;
    // Called when three copies exist and cleanup is on; it brings about one problem, and the
    // source it returns is handed to rotate().
    std::function<Source(BackupFixture&, const std::vector<Receipt>&)> arrange;  // answers the run's Source
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"oldest copy edited",
       [](BackupFixture& f, const std::vector<Receipt>& made) {
         // Appending keeps device and inode, so the identity check in remove_copy() would let this
         // copy through; owned() has to refuse it earlier. The temporary stream closes at the end
         // of the statement, which puts the byte in the file before rotate() looks.
         std::ofstream(made[0].path, std::ios::app) << "x";
         return f.source();
       },
       kNotProven},
      {"oldest copy opened as an archive",
       [](BackupFixture& f, const std::vector<Receipt>& made) {
         // Asking for the origin of this path enters the copy in the catalog as a source, which
         // rotate() compares with each candidate's path.
         EXPECT_TRUE(f.service().origin(Source{made[0].path, "archive-one", nullptr, std::nullopt}).ok());
         return f.source();
       },
       "Copia usata anche come archivio: file conservato"},
      {"newest copy does not open with the current key",
       [](BackupFixture& f, const std::vector<Receipt>&) {
         Source source = f.source();
         // The newest copy is verified first, so the wrong key stops the cleanup before any older
         // copy is considered.
         source.key = testing::password("una chiave diversa");
         return source;
       },
       "Nuova copia non verificabile: nessuna rotazione"},
      {"older copy of another archive identity",
       [](BackupFixture& f, const std::vector<Receipt>& made) {
         // The newest copy proves the archive; an old copy that no longer opens as it is kept.
         {
           archive::Connection db = archive::testing::raw_connection(made[0].path);
           EXPECT_TRUE(db.exec("UPDATE archive_meta SET archive_id='archive-two'").ok());
         }
         // Taken after the inner block has closed the connection, so the stamp covers the finished
         // edit. With stamp, size and digest recorded anew, owned() accepts the copy and the
         // refusal must come from verify_history().
         const Stamp now = stamp(made[0].path).value();
         const std::string bytes_digest = digest(made[0].path).value();
         EXPECT_TRUE(f.service()
                         .update_origin(f.origin().id,
                                        [&](Origin& o) {
                                          o.receipts[0].stamp = now;
                                          o.receipts[0].bytes = now.size;
                                          o.receipts[0].digest = bytes_digest;
                                        })
                         .ok());
         return f.source();
       },
       "Vecchia copia con password o integrità diversa: conservata"},
      {"catalog edited by hand",
       [](BackupFixture& f, const std::vector<Receipt>&) {
         // Noticed by the first catalog check in the loop, hence this text and not the one used
         // just before a deletion.
         std::ofstream(f.catalog_path(), std::ios::app) << "\n";
         return f.source();
       },
       "Registro cambiato: pulizia interrotta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupFixture f;
    const std::vector<Receipt> made = runs(f, 3);
    ASSERT_TRUE(f.service()
                    .update_origin(f.origin().id,
                                   [](Origin& o) {
                                     // Set after the three runs, so none of them cleans up. A
                                     // retention of 1 then makes the first two copies candidates,
                                     // with made[0] examined first.
                                     o.settings = {Frequency::kDaily, 1, true};
                                   })
                    .ok());
    const Source source = c.arrange(f, made);
    EXPECT_EQ(f.service().rotate(f.origin().id, source), c.expected);
    // made[1] is an untouched candidate in the cases that alter made[0], so its survival shows
    // that rotate() stops at a problem and does not skip to the next copy.
    for (const Receipt& receipt : made) EXPECT_TRUE(exists(receipt.path)) << receipt.id;
    EXPECT_EQ(f.origin().receipts.size(), 3u);
  }
}

TEST(Rotation, AProblemFoundAfterARunBecomesTheCleanupWarningAndTheRunStillSucceeds) {
  BackupFixture f;
  const std::vector<Receipt> made = runs(f, 2);
  // The damage comes before cleanup is turned on, so the run below is the first to meet it.
  std::ofstream(made[0].path, std::ios::app) << "x";
  f.set_settings(1, true);
  const Status ran = f.run(20'000);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  const Origin origin = f.origin();
  EXPECT_EQ(origin.cleanup_warning, kNotProven);
  EXPECT_EQ(origin.last_success, 20'000);
  // The two old copies and the new one: the run's own receipt is kept even though the cleanup
  // after it stopped.
  EXPECT_EQ(origin.receipts.size(), 3u);
  for (const Receipt& receipt : made) EXPECT_TRUE(exists(receipt.path));
}

}  // namespace
}  // namespace velmora::backups
