/*
 * Drives Service::run against real archives in temporary folders and checks what each run leaves
 * behind: the result, the catalog, the files on disk and the untouched bytes of the archive. A
 * BackupFixture supplies the service, the source and the folders; most failure cases hand it a
 * copier that breaks, delays or interferes with the copy step, while others inject failing file
 * system calls or change the files between recording and running. Small helpers list folders, read
 * content digests and build the table of bad copies. The rule behind the tests is that a copy
 * carries its published name only when it is complete, and stays only when its receipt is
 * recorded.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "archive/archive.h"
#include "archive/archive_fixture.h"
#include "archive/conversion.h"
#include "archive/fault_vfs.h"
#include "archive/schema.h"
#include "backups/backups_fixture.h"
#include "backups/copies.h"
#include "backups/service.h"
#include "fs/fault_sweep.h"

namespace velmora::backups {
namespace {

using testing::BackupFixture;
using testing::exists;
using testing::names_in;
using testing::read_bytes;

// Compared in full with the stored error, so it has to stay identical to the text that run()
// returns for a copy that failed or was not proven.
const std::string kNotCompleted =
    "Backup non completato: verifica spazio, permessi, integrità e disponibilità del volume. Originale conservato.";
// Expected as the last error after a process ended inside a copy, as opposed to a failure that the
// service itself recorded.
const std::string kInterrupted = "Backup interrotto. File incompleti conservati; riprova per creare una nuova copia.";

std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// The mask drops the file type bits and leaves the permissions. If stat fails, the zeroed struct
// gives 0, which no caller expects, so the comparison fails as well.
std::uint32_t mode_of(const std::string& path) {
  struct stat meta {};
  EXPECT_EQ(::stat(path.c_str(), &meta), 0) << path;
  return meta.st_mode & 0777;
}

// Digests the content through a connection instead of the file bytes, so two files that are laid
// out differently can still compare equal. The empty string for an unopenable archive cannot hide
// a problem: the expectation above it has already failed the test.
std::string content_of(const std::string& path, const archive::Password* key) {
  auto db = archive::connect_key(path, /*read_only=*/true, key);
  EXPECT_TRUE(db.ok()) << db.error().text();
  if (!db.ok()) return "";
  return content_digest(*db).value();
}

// Reduces the snapshot's result to a plain Status, which is what a copier returns. The injected
// copiers start from this real copy and then damage it or disturb its surroundings.
Status real_copy(const std::string& source, const std::string& destination, const archive::Password* key,
                 const std::string& expected_id) {
  VL_RETURN_IF_ERROR(archive::history_snapshot(source, destination, key, expected_id));
  return ok_status();
}

// Every file named "backup.velmoranotes" below `root`.
std::vector<std::string> published_copies(const std::string& root) {
  std::vector<std::string> found;
  // With an error code the walk does not throw: a root that cannot be opened gives an empty list,
  // and an error on the way ends the walk with what was found so far.
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->path().filename() == kCopyName) found.push_back(it->path().string());
  }
  return found;
}

struct Keying {
  const char* name;
  const char* password;  // nullptr: a plain archive
};
const Keying kKeyings[] = {{"plain", nullptr}, {"encrypted", "parola segreta"}};

// The null result for a plain archive matters: run() refuses a source whose encryption does not
// agree with the presence of a key.
archive::SharedPassword key_of(const Keying& keying) {
  return keying.password ? testing::password(keying.password) : nullptr;
}

TEST(BackupRun, WritesAProvenCopyUnderTheFolderLayoutAndRecordsItsReceipt) {
  // Version 5 is where run() may rely on the copier's own proof, as it tests for a schema of at
  // least 5; version 4 always takes the whole content comparison. Both formats are crossed with
  // both keyings, which gives four runs.
  for (const bool incremental : {false, true}) {
    for (const Keying& keying : kKeyings) {
      SCOPED_TRACE(std::string(keying.name) + (incremental ? ", version 5" : ", version 4"));
      BackupFixture f(key_of(keying), nullptr, incremental);
      // Makes sure the fixture really built a version 5 archive; otherwise both passes could
      // exercise the same path unnoticed.
      if (incremental) {
        auto db = archive::connect_key(f.archive_path(), true, f.key().get());
        ASSERT_TRUE(db.ok());
        ASSERT_EQ(archive::query_int(*db, "PRAGMA user_version").value(), 5);
      }
      const std::string before = read_bytes(f.archive_path());

      // The 5'000 is the start time handed to the run. It comes back as last_success and
      // created_at, while verified_at is read from the clock and can only be bounded from below.
      const Status ran = f.run(5'000);
      ASSERT_TRUE(ran.ok()) << ran.error().text();

      const Origin origin = f.origin();
      const Catalog catalog = f.service().catalog().value();
      ASSERT_EQ(origin.receipts.size(), 1u);
      const Receipt& receipt = origin.receipts[0];
      EXPECT_EQ(origin.last_success, 5'000);
      EXPECT_FALSE(origin.pending.has_value());
      EXPECT_FALSE(origin.last_error.has_value());

      // Spelled out by hand because owned() later accepts a copy only at this exact layout:
      // namespace with installation, origin id, receipt id, fixed file name.
      const std::string copy_dir =
          f.private_path() + "/backups/velmora-backups-" + catalog.installation + "/" + origin.id + "/" + receipt.id;
      EXPECT_EQ(receipt.path, copy_dir + "/backup.velmoranotes");
      EXPECT_EQ(names_in(copy_dir), std::vector<std::string>{"backup.velmoranotes"}) << "no staging file left";
      for (const std::string& folder : {parent_of(parent_of(copy_dir)), parent_of(copy_dir), copy_dir}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
      }
      EXPECT_EQ(receipt.created_at, 5'000);
      EXPECT_GE(receipt.verified_at, receipt.created_at);
      EXPECT_EQ(receipt.encrypted, keying.password != nullptr);
      EXPECT_EQ(receipt.bytes, read_bytes(receipt.path).size());
      EXPECT_EQ(receipt.digest, sha256_hex(read_bytes(receipt.path)));
      EXPECT_EQ(receipt.stamp, stamp(receipt.path).value());
      EXPECT_EQ(receipt.parent_identity, identity(copy_dir).value());

      // The copy is a whole, verifiable archive with the archive's content and encryption.
      const auto verified = archive::verify_history(receipt.path, f.key().get(), "archive-one");
      EXPECT_TRUE(verified.ok()) << verified.error().text();
      EXPECT_EQ(content_of(receipt.path, f.key().get()), content_of(f.archive_path(), f.key().get()));
      // The length 16 is needed because the SQLite header ends in a zero byte, which a string
      // built from the bare literal would drop. The header must be readable exactly when there is
      // no password.
      EXPECT_EQ(read_bytes(receipt.path).compare(0, 16, std::string("SQLite format 3\0", 16)) == 0,
                keying.password == nullptr);
      EXPECT_EQ(read_bytes(f.archive_path()), before) << "the archive is only read";
    }
  }
}

TEST(BackupRun, ASaveDuringTheCopyDoesNotFailTheRun) {
  // The editor keeps saving while a copy is written: the copy is one committed state of the
  // archive, proven by the archive layer, and the content comparison stands aside.
  std::string archive_path;
  // The copier is needed to build the fixture, but the archive's path is known only afterwards. It
  // is therefore captured by reference and filled in before the run starts.
  BackupFixture f(
      nullptr,
      [&archive_path](const std::string& source, const std::string& destination, const archive::Password* key,
                      const std::string& id) -> Status {
        // The order is the point: the copy is finished first, then another connection commits to
        // the source. run() took the data version before calling the copier, so it sees the
        // version move and does not treat the differing digests as an error.
        VL_RETURN_IF_ERROR(real_copy(source, destination, key, id));
        archive::Connection db = archive::testing::raw_connection(archive_path);
        return db.exec("INSERT INTO incremental_runtime VALUES('saved-during-copy','1')");
      },
      /*incremental=*/true);
  archive_path = f.archive_path();
  const std::string before_save = content_of(f.archive_path(), nullptr);
  const Status ran = f.run(1'000);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  const Receipt receipt = f.origin().receipts.at(0);
  // The copy must hold the state before the save, and the next check shows that the save did
  // change the digest, so the run really met two different contents.
  EXPECT_EQ(content_of(receipt.path, nullptr), before_save);
  EXPECT_NE(content_of(f.archive_path(), nullptr), before_save);
}

// A copy step that fails or hands back a damaged copy, the way a full disk or a bad medium would.
struct BadCopy {
  const char* name;
  Service::Copier copier;
};

std::vector<BadCopy> bad_copies() {
  return {
      {"disk full halfway",
       // The real copy on a disk that fills up after a few database writes and stays full.
       [](const std::string& source, const std::string& destination, const archive::Password* key,
          const std::string& id) -> Status {
         // The fault lives only inside the copier. When it returns, the previous environment is
         // back, so the service can still write the failure to its catalog.
         fs::FaultEnv full;
         fs::ScopedEnv scoped(full);
         full.fail(fs::Op::kWrite, 3, ENOSPC, /*sticky=*/true);
         return real_copy(source, destination, key, id);
       }},
      {"torn copy reported whole",
       [](const std::string& source, const std::string& destination, const archive::Password* key,
          const std::string& id) -> Status {
         VL_RETURN_IF_ERROR(real_copy(source, destination, key, id));
         // The copier reports success for half a file, so the run's own reading of the copy has to
         // notice the damage.
         std::filesystem::resize_file(destination, std::filesystem::file_size(destination) / 2);
         return ok_status();
       }},
      {"copy whose rows differ from the archive",
       [](const std::string& source, const std::string& destination, const archive::Password* key,
          const std::string& id) -> Status {
         VL_RETURN_IF_ERROR(real_copy(source, destination, key, id));
         archive::Connection db = archive::testing::raw_connection(destination);
         // The copy remains a well-formed database and nobody commits to the source, so the data
         // version stands still and the differing digests decide.
         return db.exec("UPDATE lessons SET title='Altro' WHERE id='lesson-b'");
       }},
  };
}

// Every bad copy once for an archive of each format.
std::vector<std::pair<BadCopy, bool>> with_both_formats(const std::vector<BadCopy>& copies) {
  std::vector<std::pair<BadCopy, bool>> cases;
  for (const bool incremental : {false, true}) {
    // Each case holds its own copy of the entry, because the list passed in may be a temporary
    // that is gone before the cases are used. Three bad copies in two formats give six cases.
    for (const BadCopy& bad : copies) cases.emplace_back(bad, incremental);
  }
  return cases;
}

// A copier put in place of the archive layer's own is held to the run's whole comparison, for
// an incremental archive too (whose own copy proves itself against the source).
TEST(BackupRun, ACopyThatCannotBeProvenIsNeitherPublishedNorRecorded) {
  ASSERT_TRUE(archive::fault_vfs::install().ok());
  for (const auto& [bad, incremental] : with_both_formats(bad_copies())) {
    SCOPED_TRACE(std::string(bad.name) + (incremental ? ", incremental" : ", snapshot"));
    BackupFixture f(nullptr, bad.copier, incremental);
    const std::string before = read_bytes(f.archive_path());
    // Goes through schedule() because run() only returns its error; the scheduled path is the one
    // that stores it as last_error. The catalog may be read only after wait_idle().
    ASSERT_TRUE(f.service().schedule(f.source(), /*manual=*/true, 7'000).value());
    f.service().wait_idle();

    Origin origin = f.origin();
    EXPECT_EQ(origin.last_error, kNotCompleted);
    EXPECT_TRUE(origin.receipts.empty());
    EXPECT_FALSE(origin.last_success.has_value());
    // run() records the pending path before copying and clears it only together with a new
    // receipt, so after a failure it still tells where the copy would have been.
    ASSERT_TRUE(origin.pending.has_value());
    EXPECT_FALSE(exists(*origin.pending)) << "nothing under the published name";
    // The failed copy is a partial copy of an archive that is still intact: the run removes it.
    EXPECT_TRUE(names_in(parent_of(*origin.pending)).empty()) << "the partial copy is removed";
    EXPECT_TRUE(published_copies(f.dir().path().string()).empty());
    EXPECT_EQ(read_bytes(f.archive_path()), before);

    // A later run with a sound copy succeeds.
    f.restart();
    EXPECT_EQ(f.origin().last_error, kNotCompleted) << "a recorded failure is not turned into an interruption";
    ASSERT_TRUE(f.run(8'000).ok());
    origin = f.origin();
    EXPECT_EQ(origin.receipts.size(), 1u);
    EXPECT_FALSE(origin.pending.has_value());
  }
}

// Names below `root` ending in `suffix`, at any depth.
std::vector<std::string> files_ending(const std::string& root, const std::string& suffix) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->path().filename().string().ends_with(suffix)) found.push_back(it->path().string());
  }
  return found;
}

TEST(BackupRun, EveryFailingCallEndsInAnErrorWithTheArchiveAndEarlierCopiesIntact) {
  using fs::Op;
  ASSERT_TRUE(archive::fault_vfs::install().ok());
  BackupFixture f;
  ASSERT_TRUE(f.run(1'000).ok());
  const std::string id = f.origin().id;
  const std::string archive_before = read_bytes(f.archive_path());
  const Receipt first = f.origin().receipts.at(0);
  const std::string first_bytes = read_bytes(first.path);
  // Receipts known so far, carried from one attempt to the next. The sweep gets an empty lambda
  // and nothing is reset between attempts, so each one builds on the catalog the last one left.
  std::size_t recorded = 1;
  std::int64_t started = 2'000;

  fs::FaultEnv env;
  fs::ScopedEnv scoped(env);
  const int injected = fs::testing::sweep(
      env,
      {Op::kOpen, Op::kRead, Op::kWrite, Op::kSync, Op::kSyncDir, Op::kRename, Op::kLink, Op::kUnlink, Op::kMkdir,
       Op::kStat},
      {ENOSPC, EIO}, [] {},
      [&] { return f.service().run(f.source(), id, started += 1'000); },
      [&](const fs::testing::SweepStep&, const Status& status) {
        if (!status.ok()) {
          EXPECT_FALSE(status.error().text().empty());
        }
        const auto catalog = f.service().catalog();
        ASSERT_TRUE(catalog.ok()) << catalog.error().text();
        ASSERT_EQ(catalog->origins.size(), 1u);
        // A success adds its receipt; a failure adds none, unless the catalog holding it replaced
        // the file before the failing flush of its folder.
        const std::size_t now = catalog->origins[0].receipts.size();
        // With 3 receipts so far, a success must give exactly 4. After a failure this line accepts
        // any count, and the two bounds below limit it to 3 or 4.
        EXPECT_EQ(now, status.ok() ? recorded + 1 : now) << "after " << recorded;
        EXPECT_GE(now, recorded);
        EXPECT_LE(now, recorded + 1);
        recorded = now;
        // The catalog file holds what the service holds.
        auto on_disk = parse_catalog(read_bytes(f.catalog_path()));
        ASSERT_TRUE(on_disk.ok());
        EXPECT_EQ(on_disk->origins.at(0).receipts.size(), recorded);
        EXPECT_EQ(read_bytes(f.archive_path()), archive_before);
        EXPECT_EQ(read_bytes(first.path), first_bytes);
        EXPECT_TRUE(files_ending(f.private_path(), ".tmp").empty());
        EXPECT_TRUE(files_ending(f.private_path(), "-journal").empty());
        // Holds in both failing outcomes: run() removes a published copy whose receipt is missing,
        // and keeps it when the receipt did reach the catalog although the update reported an
        // error.
        EXPECT_EQ(published_copies(f.private_path()).size(), recorded) << "no copy without its receipt";
      });
  // Guards against a sweep that hardly injects anything and would pass without testing much.
  EXPECT_GT(injected, 20);
  ASSERT_TRUE(f.service().run(f.source(), id, started += 1'000).ok());
  EXPECT_EQ(f.origin().receipts.size(), recorded + 1);
}

TEST(BackupRun, ARunCutShortByTheEndOfTheProcessLeavesNoPublishedCopy) {
  BackupFixture f;
  const std::string before = read_bytes(f.archive_path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses its own service on the same private folder. Its exit codes tell the parent how
  // far it got: 0 from inside the copier, 2 when the origin could not be had, 3 when run()
  // returned after all. _exit skips destructors, so the staged file is not cleaned up and the
  // child does not tear down the parent's fixture.
  if (child == 0) {
    // The process ends in the middle of writing the copy.
    Service service(f.private_path(), nullptr,
                    [](const std::string& source, const std::string& destination, const archive::Password*,
                       const std::string&) -> Status {
                      const std::string bytes = read_bytes(source);
                      testing::write_bytes(destination, bytes.substr(0, bytes.size() / 3));
                      ::_exit(0);
                    });
    const auto origin = service.origin(f.source());
    if (!origin.ok()) ::_exit(2);
    (void)service.run(f.source(), origin->id, 9'000);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child ended inside the copy";

  const Origin origin = f.origin();
  EXPECT_EQ(origin.last_error, kInterrupted);
  EXPECT_TRUE(origin.receipts.empty());
  ASSERT_TRUE(origin.pending.has_value());
  EXPECT_FALSE(exists(*origin.pending));
  // The single file is the third of the archive written under the staging name.
  EXPECT_EQ(names_in(parent_of(*origin.pending)).size(), 1u) << "the partial file is kept";
  EXPECT_TRUE(published_copies(f.dir().path().string()).empty());
  EXPECT_EQ(read_bytes(f.archive_path()), before);
}

TEST(BackupRun, RefusesASourceOrDestinationThatIsNoLongerTheOneRecorded) {
  struct Case {
    const char* name;
    std::function<void(BackupFixture&)> arrange;  // runs after the origin and its folder are recorded
    bool keyless;                                 // the run is asked without the archive's key
    std::string expected;
  };
  const std::string gone = "Destinazione backup scollegata o sostituita: ricollega il volume e riprova";
  const std::vector<Case> cases = {
      {"archive replaced by a copy of itself",
       [](BackupFixture& f) {
         // The rename puts a different file with equal bytes at the archive's path, so only the
         // identity can tell them apart. Copying over the archive in place would not replace the
         // file.
         const std::string copy = f.dir().file("copy.tmp");
         std::filesystem::copy_file(f.archive_path(), copy);
         std::filesystem::rename(copy, f.archive_path());
       },
       false, "Archivio di origine sostituito: backup non eseguito"},
      {"chosen folder removed and made again",
       [](BackupFixture& f) {
         // The new folder has the same path and passes the folder check, which leaves the recorded
         // identity to refuse it. In the next case the path is no folder at all and fails earlier,
         // with the same message.
         std::filesystem::remove(f.dir().file("disk"));
         std::filesystem::create_directory(f.dir().file("disk"));
       },
       false, gone},
      {"chosen folder replaced by a file",
       [](BackupFixture& f) {
         std::filesystem::remove(f.dir().file("disk"));
         testing::write_bytes(f.dir().file("disk"), "not a folder");
       },
       false, gone},
      {"encrypted archive asked for without its key", [](BackupFixture&) {}, true,
       "Archivio cifrato bloccato o contesto chiave non coerente: aprilo e sbloccalo prima del backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupFixture f(c.keyless ? testing::password("chiave") : nullptr);
    Source source = f.source();
    if (c.keyless) source.key = nullptr;
    std::filesystem::create_directory(f.dir().file("disk"));
    // The destination has to be recorded before arrange() runs, so that the origin holds the
    // identity of the folder that is then removed or replaced.
    ASSERT_TRUE(f.service().destination(source, f.dir().file("disk")).ok());
    const std::string origin_id = f.service().origin(source).value().id;
    c.arrange(f);

    const Status ran = f.service().run(source, origin_id, 1'000);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().text(), c.expected);
    EXPECT_TRUE(published_copies(f.dir().path().string()).empty());
    const Catalog catalog = f.service().catalog().value();
    for (const Origin& origin : catalog.origins) EXPECT_TRUE(origin.receipts.empty());
  }
}

TEST(BackupRun, ACatalogChangedByAnotherProcessDuringTheCopyIsNotOverwritten) {
  std::string catalog_path;
  BackupFixture f(nullptr,
                  [&catalog_path](const std::string& source, const std::string& destination,
                                  const archive::Password* key, const std::string& id) -> Status {
                    VL_RETURN_IF_ERROR(real_copy(source, destination, key, id));
                    // The copier runs after run() has saved the pending path and before it saves
                    // the receipt, so the change falls between two catalog writes. One appended
                    // space is enough to make the file differ from what the service last wrote.
                    std::ofstream(catalog_path, std::ios::app) << " ";
                    return ok_status();
                  });
  catalog_path = f.catalog_path();
  const Status ran = f.run(1'000);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().text(), "Registro backup modificato dall’esterno: operazione fermata, file conservati");
  EXPECT_TRUE(f.origin().receipts.empty()) << "the copy stays unrecorded";
  // The trailing space is still there only if the service did not write its own catalog over the
  // changed one.
  const std::string edited = read_bytes(catalog_path);
  EXPECT_EQ(edited.back(), ' ') << "the other process's catalog is left as it is";
}

}  // namespace
}  // namespace velmora::backups
