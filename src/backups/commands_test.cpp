/*
 * Runs the backup commands against a real service and archive supplied by a fixture, and checks
 * both the JSON answers and the files on disk. Runs finish in the background, so a test waits for
 * the service to be idle before it looks at entries. Times are passed in as plain numbers, which
 * lets a test cover months of schedule without waiting. Each test builds its own fixture, but the
 * steps inside a test build on the copies and settings left by the earlier ones.
 */
#include "backups/commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/archive.h"
#include "backups/backups_fixture.h"

namespace velmora::backups {
namespace {

using testing::BackupFixture;
using testing::exists;
using testing::read_bytes;

// One day in milliseconds: 24 × 3'600'000.
constexpr std::int64_t kDay = 86'400'000;

// Without `origin` this asks for the open archive's report, the only one in which `note` may
// appear. A failed call is recorded and gives null, so the calling test goes on.
Json status_of(BackupFixture& f, const std::optional<std::string>& origin = std::nullopt,
               const std::optional<std::string>& note = std::nullopt) {
  const auto answer = status_command(f.service(), f.source(), origin, std::nullopt, note);
  EXPECT_TRUE(answer.ok()) << answer.error().text();
  return answer.ok() ? Json(*answer) : Json();
}

Json start(BackupFixture& f, bool manual, std::int64_t now) {
  const auto answer = start_command(f.service(), f.source(), manual, now);
  EXPECT_TRUE(answer.ok()) << answer.error().text();
  // The command answers as soon as the run has started. Waiting here makes the new copy visible to
  // the checks that follow, and keeps the next start from being answered false because a run is
  // still in progress.
  f.service().wait_idle();
  return answer.ok() ? Json(*answer) : Json();
}

TEST(BackupCommands, ManualRunsAndRotationWithRetentionOneAndCleanupOn) {
  BackupFixture f;
  EXPECT_EQ(start(f, /*manual=*/true, 1'000), true);
  Json status = status_of(f);
  ASSERT_EQ(status["entries"].size(), 1u);
  EXPECT_EQ(status["entries"][0]["state"], "verified-at-recorded-time");
  EXPECT_EQ(status["lastSuccess"], 1'000);
  const std::string first_path = status["entries"][0]["path"];

  // The limit is already 1 here, but with cleanup off it deletes nothing, so the second run leaves
  // two copies.
  ASSERT_TRUE(
      settings_command(f.service(), f.source(), Json{{"frequency", "daily"}, {"retention", 1}, {"cleanup", false}})
          .ok());
  EXPECT_EQ(start(f, true, 2'000), true);
  EXPECT_EQ(status_of(f)["entries"].size(), 2u) << "cleanup off: nothing is deleted";
  EXPECT_TRUE(exists(first_path));

  ASSERT_TRUE(
      settings_command(f.service(), f.source(), Json{{"frequency", "daily"}, {"retention", 1}, {"cleanup", true}})
          .ok());
  // Two copies exist before this run and it makes a third. With retention 1 and cleanup on, those
  // of 1'000 and 2'000 go and only that of 3'000 stays.
  EXPECT_EQ(start(f, true, 3'000), true);
  status = status_of(f);
  ASSERT_EQ(status["entries"].size(), 1u);
  EXPECT_EQ(status["lastSuccess"], 3'000);
  EXPECT_EQ(status["entries"][0]["createdAt"], 3'000);
  // Looks at the disk as well as the report: the deleted copy's file must be gone, not just its
  // entry.
  EXPECT_FALSE(exists(first_path));
  EXPECT_TRUE(exists(status["entries"][0]["path"].get<std::string>()));
  EXPECT_TRUE(status["cleanupWarning"].is_null());
}

TEST(BackupCommands, AutomaticRequestsFollowTheScheduleFromRecordedTimes) {
  BackupFixture f;
  const std::int64_t t0 = 100 * kDay;
  struct Step {
    const char* name;
    std::optional<const char*> frequency;  // changed before the request
    std::int64_t now;
    bool started;
  };
  // The steps depend on each other, because the wait is counted from the last successful run. Runs
  // at t0 and t0 + 1 day make the weekly one due at t0 + 8 days; at t0 + 7 days only six have
  // passed. A step without a frequency keeps the one set before it.
  const Step steps[] = {
      {"first request with no success yet", std::nullopt, t0, true},
      {"daily, 23 hours later", std::nullopt, t0 + 23 * 3'600'000, false},
      {"daily, a day later", std::nullopt, t0 + kDay, true},
      {"weekly, six days after that", "weekly", t0 + 7 * kDay, false},
      {"weekly, seven days after that", "weekly", t0 + 8 * kDay, true},
      {"off never starts by itself", "off", t0 + 100 * kDay, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.frequency) {
      ASSERT_TRUE(settings_command(f.service(), f.source(),
                                   Json{{"frequency", *step.frequency}, {"retention", 10}, {"cleanup", false}})
                      .ok());
    }
    EXPECT_EQ(start(f, /*manual=*/false, step.now), step.started);
  }
  EXPECT_EQ(start(f, /*manual=*/true, t0 + 100 * kDay), true) << "a manual request always runs";
  // Three automatic runs (t0, one day and eight days later) plus the manual one. Requests that
  // were not due leave no entry, and cleanup is off, so nothing was removed.
  EXPECT_EQ(status_of(f)["entries"].size(), 4u);
}

TEST(BackupCommands, WithoutAnOpenArchiveOnlyRecordedHistoriesAreReachable) {
  BackupFixture f;
  const std::string open_first = "Apri prima un archivio SQLite per gestire i backup";
  // All five commands give the same refusal. The verify call passes no password, so it gets past
  // the password step and reaches the check for an archive.
  for (const Result<Answer>& refused :
       {start_command(f.service(), std::nullopt, true, 1),
        settings_command(f.service(), std::nullopt, Settings{}.to_json()),
        folder_command(f.service(), std::nullopt, std::nullopt),
        status_command(f.service(), std::nullopt, std::nullopt, std::nullopt, std::nullopt),
        verify_command(f.service(), std::nullopt, std::nullopt, "1-2-3", std::nullopt, std::nullopt)}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), open_first);
  }
  // A path alone is enough to ask, but nothing has been recorded for it yet, so the refusal is a
  // different one. The same call succeeds below once a run has created the history.
  const auto nothing = status_command(f.service(), std::nullopt, std::nullopt, f.archive_path(), std::nullopt);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().text(),
            "Nessuna cronologia gestita per questo archivio. Apri un archivio o una copia portabile.");

  EXPECT_EQ(start(f, true, 1'000), true);
  const auto selected = status_command(f.service(), std::nullopt, std::nullopt, f.archive_path(), std::nullopt);
  ASSERT_TRUE(selected.ok()) << selected.error().text();
  EXPECT_EQ((*selected)["entries"].size(), 1u);
}

TEST(BackupCommands, TheLastFailedRequestShowsOnlyInTheOpenArchivesReport) {
  BackupFixture f;
  // This is the open archive's own history, so both reports below concern the same copies. Only
  // the way of asking differs, and that alone decides whether the failure text appears.
  const std::string origin = status_of(f)["sourceId"];
  EXPECT_EQ(status_of(f, std::nullopt, std::string("Worker backup non disponibile"))["error"],
            "Worker backup non disponibile");
  EXPECT_TRUE(status_of(f, origin, std::string("Worker backup non disponibile"))["error"].is_null());
}

TEST(BackupCommands, SettingsAndFolderAreCheckedBeforeAnythingIsStored) {
  BackupFixture f;
  // The first two are refused for their shape, while the settings are read; the last two have the
  // right shape and are refused by the service for their range. The different texts show which
  // check answered.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"frequency", "hourly"}, {"retention", 10}, {"cleanup", false}}, "Impostazioni backup non valide"},
      {Json{{"frequency", "daily"}, {"retention", 10}}, "Impostazioni backup non valide"},
      {Json{{"frequency", "daily"}, {"retention", 0}, {"cleanup", false}},
       "Conservazione consentita: da 1 a 1000 copie"},
      {Json{{"frequency", "daily"}, {"retention", 1001}, {"cleanup", false}},
       "Conservazione consentita: da 1 a 1000 copie"},
  };
  for (const auto& [settings, message] : refused) {
    SCOPED_TRACE(settings.dump());
    const auto answer = settings_command(f.service(), f.source(), settings);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), message);
  }
  // Still the defaults of a new origin, so none of the four refused requests changed anything.
  EXPECT_EQ(status_of(f)["settings"], Settings{}.to_json());

  const auto missing = folder_command(f.service(), f.source(), f.dir().file("assente"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Cartella backup non disponibile");
  // A folder must exist when it is chosen: "assente" was refused, so "copie" is created first.
  std::filesystem::create_directory(f.dir().file("copie"));
  ASSERT_TRUE(folder_command(f.service(), f.source(), f.dir().file("copie")).ok());
  EXPECT_EQ(status_of(f)["destination"], f.dir().file("copie"));
  EXPECT_EQ(start(f, true, 1'000), true);
  // rfind with position 0 can match only at the start, so a result of 0 means the path begins with
  // the chosen folder.
  EXPECT_EQ(status_of(f)["entries"][0]["path"].get<std::string>().rfind(f.dir().file("copie/velmora-backups-"), 0), 0u);
  ASSERT_TRUE(folder_command(f.service(), f.source(), std::nullopt).ok());
  EXPECT_EQ(status_of(f)["destination"], f.private_path() + "/backups");
}

TEST(BackupCommands, VerifyAndRestoreAnEncryptedCopy) {
  BackupFixture f(testing::password("chiave del quaderno"));
  EXPECT_EQ(start(f, true, 1'000), true);
  const Json status = status_of(f);
  const std::string origin = status["sourceId"];
  const std::string entry = status["entries"][0]["id"];
  const std::string original = read_bytes(f.archive_path());

  // Two different refusals follow. The first text breaks the password rules and is turned down
  // before any copy is looked at; "sbagliata" is an acceptable password but does not open this
  // copy.
  const auto invalid = verify_command(f.service(), f.source(), origin, entry, std::string(), std::nullopt);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text(), "Password backup non valida");
  const auto wrong = verify_command(f.service(), f.source(), origin, entry, std::string("sbagliata"), std::nullopt);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(),
            "Backup non verificabile: password errata, file corrotto o incompatibile. Nessun originale modificato.");

  const auto verified =
      verify_command(f.service(), f.source(), origin, entry, std::string("chiave del quaderno"), std::nullopt);
  ASSERT_TRUE(verified.ok()) << verified.error().text();
  EXPECT_TRUE(verified->is_null());

  const std::string target = f.dir().file("Ripristino.velmoranotes");
  const auto restored =
      verify_command(f.service(), std::nullopt, origin, entry, std::string("chiave del quaderno"), target);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_EQ(*restored, target);
  // Opens the restored file with the fixture's key, which shows that the restored copy is still
  // encrypted with the same password and holds the expected history.
  EXPECT_TRUE(archive::verify_history(target, f.key().get(), "archive-one").ok());
  // Compared with the bytes read before the first attempt, so neither the failed checks nor the
  // restore touched the archive.
  EXPECT_EQ(read_bytes(f.archive_path()), original);
}

TEST(BackupCommands, TheLatestFailedRunRequestIsKeptUntilARequestSucceeds) {
  BackupFixture f;
  // Commands takes the service by value. The test relies on that value sharing its state with the
  // fixture's service, since it waits on f.service() for a run requested through `commands`.
  Commands commands(f.service());
  Source gone = f.source();
  // Only the path is changed, so the missing file is what makes the request fail.
  gone.path = f.dir().file("sparito.velmoranotes");

  commands.schedule(gone, 1'000);  // the archive vanished: the request fails, the caller does not
  const std::optional<std::string> note = commands.last_request_error();
  ASSERT_TRUE(note.has_value());
  auto report = commands.status(f.source(), std::nullopt, std::nullopt);
  ASSERT_TRUE(report.ok()) << report.error().text();
  // Compared with the remembered text and not with a fixed wording: what matters is that the
  // report shows exactly what was kept.
  EXPECT_EQ((*report)["error"], *note);

  // An accepted request clears the text at once, without waiting for the run to end. The wait is
  // needed for the entry counted below.
  commands.schedule(f.source(), 2'000);
  f.service().wait_idle();
  EXPECT_FALSE(commands.last_request_error().has_value());
  report = commands.status(f.source(), std::nullopt, std::nullopt);
  EXPECT_TRUE((*report)["error"].is_null());
  EXPECT_EQ((*report)["entries"].size(), 1u);

  // Unlike schedule, start also returns the failure to its caller; the text is kept in both cases.
  EXPECT_FALSE(commands.start(gone, true, 3'000).ok());
  EXPECT_TRUE(commands.last_request_error().has_value()) << "a failed start is a failed request too";
}

}  // namespace
}  // namespace velmora::backups
