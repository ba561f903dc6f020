/*
 * Exercises what a backup copy must pass before the service accepts it: the ownership proof
 * against its receipt, the deep check with its password, and the restore into a new file. Each
 * test builds a BackupFixture, records at least one copy, then changes the copy, the receipt, the
 * catalog, the key or the timing and looks at the answer. A failed ownership proof comes back from
 * verify() before any deep check, so a test aimed at the deep check has to keep receipt and file
 * in agreement. Catalog and files live as long as the fixture, so each step in a test builds on
 * the ones before it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "archive/archive.h"
#include "archive/archive_fixture.h"
#include "archive/conversion.h"
#include "archive/schema.h"
#include "backups/backups_fixture.h"
#include "backups/copies.h"
#include "backups/service.h"

namespace velmora::backups {
namespace {

using testing::BackupFixture;
using testing::damage_keeping_time;
using testing::exists;
using testing::read_bytes;

// Expected when a copy no longer matches its receipt. Altered bytes and a swapped file with equal
// bytes give this same text, so it does not tell which of the two happened.
const std::string kNotProven = "Proprietà o integrità del backup non dimostrabile: copia conservata";
// Expected from the deep check. A wrong password and altered content share this text, so a test
// has to rule out the other cause by its setup.
const std::string kUnverifiable =
    "Backup non verificabile: password errata, file corrotto o incompatibile. Nessun originale modificato.";

// Works on the text of the path alone, so the folder need not exist yet.
std::string folder_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// A fixture with one recorded copy.
Receipt backed_up(BackupFixture& f) {
  // The checks here are EXPECT, because ASSERT returns without a value and cannot be used in a
  // function that returns a Receipt. A failure is recorded and the calling test goes on.
  const Status ran = f.run(2'000);
  EXPECT_TRUE(ran.ok()) << ran.error().text();
  const Origin origin = f.origin();
  EXPECT_EQ(origin.receipts.size(), 1u);
  // With no receipt recorded, an empty one is returned instead of indexing past the end; the size
  // check above has already failed the test.
  return origin.receipts.empty() ? Receipt{} : origin.receipts[0];
}

// The proof has to hold just before the change and fail just after it, so the change is the only
// possible cause. Each case has its own fixture, since a damaged copy could not serve the next
// one.
TEST(Ownership, AnyChangeToARecordedCopyOrItsFolderBreaksTheProof) {
  struct Case {
    const char* name;
    std::function<void(const Receipt&)> change;
  };
  // The first three cases alter one byte at offsets 0, bytes / 2 and bytes - 1. The next two leave
  // identical bytes under the same path, so a digest would still match and the proof must also
  // rest on the identity of file and folder. The hard link leaves path and content alone and
  // raises the file's link count.
  const std::vector<Case> cases = {
      {"first header byte", [](const Receipt& r) { damage_keeping_time(r.path, 0); }},
      {"byte in the middle", [](const Receipt& r) { damage_keeping_time(r.path, r.bytes / 2); }},
      {"last byte", [](const Receipt& r) { damage_keeping_time(r.path, r.bytes - 1); }},
      {"file replaced by an identical copy under the same name",
       [](const Receipt& r) {
         // Copying to a second name and renaming it over the first gives the path a different file
         // with the same content.
         std::filesystem::copy_file(r.path, r.path + ".other");
         std::filesystem::rename(r.path + ".other", r.path);
       }},
      {"folder removed and made again with identical bytes",
       [](const Receipt& r) {
         // The bytes must be read first, because remove_all deletes the copy together with its
         // folder.
         const std::string bytes = read_bytes(r.path);
         std::filesystem::remove_all(folder_of(r.path));
         std::filesystem::create_directory(folder_of(r.path));
         testing::write_bytes(r.path, bytes);
       }},
      {"second hard link", [](const Receipt& r) { ::link(r.path.c_str(), (r.path + ".link").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupFixture f;
    const Receipt receipt = backed_up(f);
    ASSERT_TRUE(f.service().owned(receipt).ok());
    c.change(receipt);
    const Status proof = f.service().owned(receipt);
    ASSERT_FALSE(proof.ok());
    // For the hard link only the refusal matters, not its wording; the comparison below still
    // requires verify() to give the same text as owned().
    if (std::string(c.name) != "second hard link") {
      EXPECT_EQ(proof.error().text(), kNotProven);
    }
    const auto verified = f.service().verify(f.source(), receipt.id, nullptr, std::nullopt);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error().text(), proof.error().text()) << "no deep check of an unproven copy";
  }
}

// First offers forged receipts against a genuine catalog, then a receipt that agrees with the
// catalog but points outside the managed folders.
TEST(Ownership, OnlyPathsInsideThisInstallationsLayoutNamedByAReceipt) {
  BackupFixture f;
  const Receipt receipt = backed_up(f);

  struct Case {
    const char* name;
    std::function<void(Receipt&)> forge;
    std::string expected;
  };
  // Each forgery changes a single field of a genuine receipt, so the expected text shows which
  // check stopped it.
  const std::vector<Case> cases = {
      {"relative path", [](Receipt& r) { r.path = "backup.velmoranotes"; },
       "Percorso backup non assoluto: file conservato"},
      {"unknown receipt id", [](Receipt& r) { r.id = "1-2-3"; }, "Ricevuta backup sconosciuta"},
      {"known id, other path", [](Receipt& r) { r.path += ".x"; }, "Percorso backup non valido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt forged = receipt;
    c.forge(forged);
    const Status proof = f.service().owned(forged);
    ASSERT_FALSE(proof.ok());
    EXPECT_EQ(proof.error().text(), c.expected);
  }

  // A catalog whose receipt names a file outside the managed folders: written by hand, as another
  // program could. The file is identical and stamped, and is still refused.
  const std::string outside = f.dir().file("elsewhere/" + receipt.id + "/backup.velmoranotes");
  // Two levels are new here, "elsewhere" and the folder named by the id, so create_directory would
  // not be enough.
  std::filesystem::create_directories(folder_of(outside));
  std::filesystem::copy_file(receipt.path, outside);
  std::string text = read_bytes(f.catalog_path());
  // The edit depends on the path standing verbatim in the catalog text. The ASSERT stops the test
  // otherwise, as replace() throws for a position of npos.
  const std::size_t at = text.find(receipt.path);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, receipt.path.size(), outside);
  testing::write_bytes(f.catalog_path(), text);
  // The service has to load the edited catalog. The ASSERT on moved.path proves that it did, so
  // the refusal below concerns the location and not a path that differs from the catalog.
  f.restart();
  Receipt moved = f.origin().receipts.at(0);
  ASSERT_EQ(moved.path, outside);
  const Status proof = f.service().owned(moved);
  ASSERT_FALSE(proof.ok());
  EXPECT_EQ(proof.error().text(), "Percorso fuori dallo spazio gestito: file conservato");
  // A refused file must be left where it is.
  EXPECT_TRUE(exists(outside));
}

TEST(Verification, EncryptedCopiesNeedTheirPasswordAndSuccessRenewsTheReceipt) {
  BackupFixture f(testing::password("vecchia password"));
  const Receipt receipt = backed_up(f);

  // A null key for an encrypted copy has its own text, so a caller can tell "no password given"
  // from "wrong password".
  const auto missing = f.service().verify(f.source(), receipt.id, nullptr, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Password del backup richiesta");

  const auto wrong = f.service().verify(f.source(), receipt.id, testing::password("altra"), std::nullopt);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), kUnverifiable);

  // The id is looked up in the recorded history, so an unknown one is refused even with the right
  // key.
  const auto absent = f.service().verify(f.source(), "9-9-9", f.key(), std::nullopt);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text(), "Backup non presente nella cronologia gestita");

  const std::string copy_before = read_bytes(receipt.path);
  const auto verified = f.service().verify(f.source(), receipt.id, f.key(), std::nullopt);
  ASSERT_TRUE(verified.ok()) << verified.error().text();
  // Without a target nothing is restored and the result holds no path. With one it holds the path
  // written, as the restore test shows.
  EXPECT_FALSE(verified->has_value());
  // Subtracting 1 lets an equal time pass, since the check may finish within the same clock tick
  // as the backup.
  EXPECT_GT(f.origin().receipts[0].verified_at, receipt.verified_at - 1);
  EXPECT_EQ(read_bytes(receipt.path), copy_before);
  EXPECT_FALSE(f.service().running(f.origin().id)) << "the origin leaves the running set";
}

TEST(Verification, ADamagedCopyThatStillMatchesItsReceiptFailsTheDeepCheck) {
  // The receipt is rewritten to the damaged bytes, as if the damage happened before recording:
  // only the deep check can tell.
  BackupFixture f;
  const Receipt receipt = backed_up(f);
  {
    // The file still opens as a database, but its id is no longer the "archive-one" that the
    // fixture's archive carries. The inner block ends the connection before stamp and digest are
    // taken, so both describe the final bytes.
    archive::Connection db = archive::testing::raw_connection(receipt.path);
    ASSERT_TRUE(db.exec("UPDATE archive_meta SET archive_id='archive-two'").ok());
  }
  // Stamp, size and digest are renewed together. A stale one could end verify() at the ownership
  // proof, and the deep check would not be reached.
  const Receipt rewritten_receipt = [&] {
    Receipt r = receipt;
    r.stamp = stamp(r.path).value();
    r.bytes = r.stamp.size;
    r.digest = digest(r.path).value();
    return r;
  }();
  // verify() receives only the receipt's id, so the new values have to be stored in the origin to
  // take effect.
  ASSERT_TRUE(f.service().update_origin(f.origin().id, [&](Origin& o) { o.receipts[0] = rewritten_receipt; }).ok());
  const auto verified = f.service().verify(f.source(), receipt.id, nullptr, std::nullopt);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().text(), kUnverifiable);
}

TEST(Restore, WritesANewFileThatOpensAndNeverTouchesTheOriginalOrTheCopy) {
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would not deduce one.
  for (const char* key_text : {static_cast<const char*>(nullptr), "password del quaderno"}) {
    SCOPED_TRACE(key_text ? "encrypted" : "plain");
    BackupFixture f(key_text ? testing::password(key_text) : nullptr);
    const Receipt receipt = backed_up(f);
    const std::string original = read_bytes(f.archive_path());
    const std::string copy = read_bytes(receipt.path);

    const std::string target = f.dir().file("Ripristino.velmoranotes");
    // Passing a target turns the check into a restore.
    const auto restored = f.service().verify(f.source(), receipt.id, f.key(), target);
    ASSERT_TRUE(restored.ok()) << restored.error().text();
    EXPECT_EQ(*restored, target);
    // Reopens the result directly through the archive code, with the key and id of the original,
    // so the proof does not depend on the backup service.
    const auto reopened = archive::verify_history(target, f.key().get(), "archive-one");
    EXPECT_TRUE(reopened.ok()) << reopened.error().text();
    EXPECT_EQ(read_bytes(f.archive_path()), original);
    EXPECT_EQ(read_bytes(receipt.path), copy);

    // Never over an existing file: the first restore stays as it is.
    const std::string first_restore = read_bytes(target);
    // The same call that just succeeded must now fail, because its target exists.
    const auto again = f.service().verify(f.source(), receipt.id, f.key(), target);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(),
              "Ripristino non completato. Scegli un nome libero e verifica spazio/permessi; originali e backup "
              "conservati.");
    EXPECT_EQ(read_bytes(target), first_restore);
    // Nor over the archive itself.
    const auto onto_original = f.service().verify(f.source(), receipt.id, f.key(), f.archive_path());
    ASSERT_FALSE(onto_original.ok());
    EXPECT_EQ(read_bytes(f.archive_path()), original);
  }
}

// The injected copy function parks inside the copy step until release is set. That holds the
// origin in its running state while the test thread calls verify().
TEST(Verification, WaitsForARunOfTheSameOriginAndExcludesIt) {
  std::mutex mutex;
  std::condition_variable changed;
  bool copying = false;
  bool release = false;
  // The copy function captures mutex, condition and flags by reference. They are declared before
  // the fixture and so outlive it and any run still using them.
  BackupFixture f(nullptr,
                  [&](const std::string& source, const std::string& destination, const archive::Password* key,
                      const std::string& id) -> Status {
                    {
                      std::unique_lock lock(mutex);
                      copying = true;
                      changed.notify_all();
                      // The predicate lets a run pass without a notification when release is
                      // already true, as in the first run.
                      changed.wait(lock, [&] { return release; });
                    }
                    VL_RETURN_IF_ERROR(archive::history_snapshot(source, destination, key, id));
                    return ok_status();
                  });
  {
    std::unique_lock lock(mutex);
    release = true;  // the first run goes straight through
  }
  const Receipt receipt = backed_up(f);
  {
    // Both flags are reset before scheduling. A copying left true by the first run would end the
    // wait below before the second copy has begun.
    std::unique_lock lock(mutex);
    release = false;
    copying = false;
  }
  // schedule() has to return while the copy is still parked, since release is set only further
  // down.
  ASSERT_TRUE(f.service().schedule(f.source(), /*manual=*/true, 3'000).value());
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return copying; });
  }
  // verify() answers with an error at once. If it blocked here, the test would hang, because this
  // same thread has yet to release the copy.
  const auto during = f.service().verify(f.source(), receipt.id, nullptr, std::nullopt);
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error().text(), "Attendi il backup in corso");
  {
    // Setting the flag under the mutex keeps the copy thread from missing it between testing the
    // predicate and going to sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The origin must have left its running state first, or verify() would be refused again.
  f.service().wait_idle();
  EXPECT_TRUE(f.service().verify(f.source(), receipt.id, nullptr, std::nullopt).ok());
}

// Follows a conversion from start to end: two copies under the old key, the plan taken, the new
// archive written, the plan installed, then a run in the new history.
TEST(Verification, AfterAPasswordChangeTheOldHistoryKeepsItsCopiesAndItsPassword) {
  BackupFixture f(testing::password("prima password"));
  ASSERT_TRUE(f.run(1'000).ok());
  ASSERT_TRUE(f.run(2'000).ok());
  // Retention 1 with cleanup off are the values the new history must take over. With two copies
  // recorded, the old history already holds more than the retention.
  f.set_settings(1, false);
  const Origin before = f.origin();

  // The conversion writes a new file with the new password; the backend protects the old
  // history first and hands its plan to the new archive once it is active.
  const auto plan = f.service().protect_history(f.source());
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  const auto new_key = testing::password("nuova password");
  const std::string converted = f.dir().file("convertito.velmoranotes");
  incremental::testing::write_snapshot_archive(converted, incremental::testing::standard_notebook(), new_key.get());
  // Path and key change but the archive id stays "archive-one", so the two histories must be told
  // apart by something other than that id.
  const Source next{converted, "archive-one", new_key, std::nullopt};
  ASSERT_TRUE(f.service().install_plan(next, *plan).ok());

  const Origin old_history = f.origin();
  const Origin new_history = f.service().origin(next).value();
  EXPECT_NE(new_history.id, old_history.id);
  EXPECT_NE(new_history.protection, old_history.protection);
  EXPECT_TRUE(old_history.protected_history);
  EXPECT_EQ(new_history.settings.retention, 1);
  EXPECT_FALSE(new_history.settings.cleanup);
  // Turning cleanup on is refused for the old history, so its copies cannot be pruned
  // automatically.
  const auto cleanup = f.service().configure(f.source(), Settings{Frequency::kDaily, 1, true});
  ASSERT_FALSE(cleanup.ok());
  EXPECT_EQ(cleanup.error().text(), "Storico precedente a una conversione: pulizia automatica non consentita");

  ASSERT_TRUE(f.service().run(next, new_history.id, 3'000).ok());
  for (const Receipt& receipt : before.receipts) EXPECT_TRUE(exists(receipt.path));

  // An old copy opens with the password it was made with, not with the new one.
  const Source history = f.service().history_source(old_history.id).value();
  const std::string old_copy = before.receipts[0].id;
  const auto with_new = f.service().verify(history, old_copy, new_key, std::nullopt);
  ASSERT_FALSE(with_new.ok());
  EXPECT_EQ(with_new.error().text(), kUnverifiable);
  // The old password opens the same copy, which shows that the refusal above came from the key and
  // not from the copy.
  EXPECT_TRUE(f.service().verify(history, old_copy, testing::password("prima password"), std::nullopt).ok());
}

}  // namespace
}  // namespace velmora::backups
