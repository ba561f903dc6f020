/*
 * Makes backups through a fixture, then alters the copies, the archive or the catalog from outside
 * and checks what the status report says. A report is asked for with a source, either the open
 * archive's own or one looked up by origin id or path, which keeps a history readable without a
 * key or even the archive file. The JSON form is checked too, down to its number of members. The
 * last test fills a report by hand to cover paths that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "backups/backups_fixture.h"
#include "backups/service.h"

namespace velmora::backups {
namespace {

using testing::BackupFixture;

const std::string kNoHistory =
    "Nessuna cronologia gestita per questo archivio. Apri un archivio o una copia portabile.";

TEST(Status, ListsEveryCopyNewestFirstWithTheStateOfItsFile) {
  BackupFixture f;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.run(1'000 * (i + 1)).ok());
  // Copied before the damage below and ordered oldest first, while the report lists newest first.
  const std::vector<Receipt> made = f.origin().receipts;
  // The temporary stream closes at the end of the statement, so the extra byte is on disk before
  // status looks at the file.
  std::ofstream(made[1].path, std::ios::app) << "x";
  std::filesystem::remove(made[0].path);

  const auto report = f.service().status(f.source());
  ASSERT_TRUE(report.ok()) << report.error().text();
  ASSERT_EQ(report->entries.size(), 3u);
  const CopyState expected[] = {CopyState::kVerifiedAtRecordedTime, CopyState::kChanged, CopyState::kMissing};
  for (std::size_t i = 0; i < 3; ++i) {
    const Entry& entry = report->entries[i];
    // Turns the order round: entry 0 is the untouched third copy, entry 1 the one with the added
    // byte, entry 2 the deleted first.
    const Receipt& receipt = made[2 - i];
    EXPECT_EQ(entry.id, receipt.id);
    EXPECT_EQ(entry.path, receipt.path);
    EXPECT_EQ(entry.created_at, receipt.created_at);
    EXPECT_EQ(entry.bytes, receipt.bytes);
    EXPECT_EQ(entry.archive_id, "archive-one");
    EXPECT_EQ(entry.state, expected[i]) << i;
  }
  EXPECT_EQ(report->destination, f.private_path() + "/backups");
  EXPECT_EQ(report->same_volume, true);
  EXPECT_FALSE(report->running);
  EXPECT_EQ(report->last_success, 3'000);
  EXPECT_EQ(report->source_path, f.archive_path());
  EXPECT_EQ(report->source_id, f.origin().id);
  ASSERT_EQ(report->origins.size(), 1u);
  EXPECT_EQ(report->origins[0].archive_id, "archive-one");

  const Json json(to_json(*report));
  EXPECT_EQ(json["entries"][1]["state"], "changed");
  EXPECT_EQ(json["entries"][2]["state"], "missing");
  EXPECT_EQ(json["settings"], Settings{}.to_json());
  EXPECT_EQ(json["sameVolume"], true);
  // Values that are absent appear as null and are not left out, so the member count stays the
  // same.
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_TRUE(json["cleanupWarning"].is_null());
  for (const char* key : {"settings", "destination", "sameVolume", "running", "lastSuccess", "lastAttempt", "error",
                          "cleanupWarning", "entries", "archiveId", "sourceId", "sourcePath", "origins"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  // Equal to the number of keys in the list above, so a new member fails here until the list is
  // extended.
  EXPECT_EQ(json.size(), 13u);
  EXPECT_EQ(json["entries"][0].size(), 8u);
}

TEST(Status, HistoryStaysReachableWhenTheArchiveCannotBeOpened) {
  BackupFixture f(testing::password("bloccato"));
  ASSERT_TRUE(f.run(1'000).ok());
  const std::string origin_id = f.origin().id;

  // Locked: no key, only the path the selection remembers.
  f.restart();
  auto locked = f.service().history_source_for_path(f.archive_path());
  ASSERT_TRUE(locked.ok()) << locked.error().text();
  EXPECT_EQ(locked->origin, origin_id);
  EXPECT_EQ(locked->key, nullptr);
  auto report = f.service().status(*locked);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->entries.size(), 1u);
  EXPECT_TRUE(report->entries[0].encrypted);

  // Missing: the archive file is gone.
  std::filesystem::remove(f.archive_path());
  // Looked up by id this time, with the archive deleted. The copy's state depends on the copy
  // alone and stays verified.
  report = f.service().status(*f.service().history_source(origin_id));
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->entries[0].state, CopyState::kVerifiedAtRecordedTime);
  EXPECT_FALSE(report->same_volume.has_value()) << "the archive's device cannot be read";

  // A history never runs.
  const auto refused = f.service().schedule(*locked, true, 5'000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Apri e sblocca l’archivio prima di creare nuovi backup");

  // An id and a path that were never registered get the same message.
  for (const auto& unknown :
       {f.service().history_source("1-2-3"), f.service().history_source_for_path(f.dir().file("altro.velmoranotes"))}) {
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().text(), kNoHistory);
  }
}

TEST(Status, ThePathChoosesTheHistoryWithTheLatestSuccess) {
  BackupFixture f;
  ASSERT_TRUE(f.run(5'000).ok());
  const std::string first = f.origin().id;
  // The same path now holds another file: a history of its own, with an older success.
  const std::string copy = f.dir().file("copy.tmp");
  // The copy exists beside the original before the rename, so the two cannot share an inode and
  // the path now leads to another file.
  std::filesystem::copy_file(f.archive_path(), copy);
  std::filesystem::rename(copy, f.archive_path());
  const std::string second = f.origin().id;
  ASSERT_NE(first, second);
  ASSERT_TRUE(f.run(4'000).ok());
  // 5,000 beats 4,000, so the older history wins although the path now holds the second file. The
  // run at 6,000 turns the choice round.
  EXPECT_EQ(f.service().history_source_for_path(f.archive_path())->origin, first);
  ASSERT_TRUE(f.run(6'000).ok());
  EXPECT_EQ(f.service().history_source_for_path(f.archive_path())->origin, second);
  EXPECT_EQ(f.service().status(f.source())->origins.size(), 2u);
}

TEST(Status, ACatalogChangedFromOutsideIsReportedNotRepaired) {
  BackupFixture f;
  ASSERT_TRUE(f.run(1'000).ok());
  // A space after the JSON changes nothing in its meaning, but the file no longer matches what the
  // service last wrote.
  std::ofstream(f.catalog_path(), std::ios::app) << " ";
  const std::string edited = testing::read_bytes(f.catalog_path());
  const auto report = f.service().status(f.source());
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().text(), "Registro backup modificato dall’esterno: file conservati, pulizia sospesa");
  EXPECT_EQ(testing::read_bytes(f.catalog_path()), edited);
}

TEST(Status, PathsThatAreNotTextAreShownWithReplacementCharacters) {
  StatusReport report;
  // The text is split after the escape because a following "b" would be read as another hex digit.
  report.source_path = std::string("/dati/a\xff") + "b.velmoranotes";
  report.entries.push_back(
      Entry{"1-2-3", std::string("/copie/\xc3") + "/backup.velmoranotes", "a", 0, 0, 0, false, CopyState::kMissing});
  const Json json(to_json(report));
  EXPECT_EQ(json["sourcePath"],
            "/dati/a\xEF\xBF\xBD"
            "b.velmoranotes");
  // 0xC3 opens a two-byte character, but a slash follows. Only the stray byte becomes U+FFFD (EF
  // BF BD), and the slash survives.
  EXPECT_EQ(json["entries"][0]["path"], "/copie/\xEF\xBF\xBD/backup.velmoranotes");
  EXPECT_NO_THROW((void)json.dump());
}

}  // namespace
}  // namespace velmora::backups
