/*
 * Exercises the backup service against real files in a temporary directory, comparing what its
 * calls return with the catalog found on disk. Scheduled runs go through a gate that parks the
 * worker thread, so a test can look at the state in the middle of a run. The usual order there is
 * schedule, wait_started, inspect, release, wait_idle, and only then a look at the recorded
 * outcome. A restart is played by destroying one service and building another on the same private
 * folder, which works once the first has given up its lock. The table of due times needs no files
 * and passes fixed clock values.
 */
#include "backups/service.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/sha256.h"

namespace velmora::backups {
namespace {

// Compared byte for byte with the service's error text, so the typographic apostrophe counts: a
// plain one here would fail the comparison.
const std::string kChangedOutside = "Registro backup modificato dall’esterno: operazione fermata, file conservati";
const std::string kWait = "Attendi il completamento del backup";

// Owns one uniquely named directory and deletes it with its contents at the end of the scope.
// Copies are deleted because the first of two owners to go would remove the folder the other still
// uses.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-backups-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of `pattern`. ADD_FAILURE
    // is used because the ASSERT macros return from the function, which a constructor does not
    // allow.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // With an error_code, remove_all reports failure without throwing a filesystem error; an
    // exception leaving the destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Joins text only and creates nothing. `name` may have several parts, as in
  // "data/com.velmoranotes.prototype", but should not begin with a slash.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes) {
  // Truncates an existing file in place, so it keeps its inode; a test that needs a different file
  // at the same path must unlink first. The stream closes on return, which flushes the bytes
  // before the test reads them.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file. Callers that
  // must tell the two apart ask exists() as well.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool exists(const std::string& path) {
  struct stat meta {};
  // lstat does not follow a final symbolic link, so a dangling link counts as existing. Any
  // failure, not just a missing file, gives false.
  return ::lstat(path.c_str(), &meta) == 0;
}

// A run the test lets finish when it wants, reporting the thread's name and a chosen outcome.
class GatedRun {
 public:
  // The callable keeps a pointer to this object, so the gate must outlive each service that may
  // still call it. As a fixture member it does: services local to a test body are destroyed first.
  Service::Runner runner() {
    return [this](Service&, const Source&, const std::string&, std::int64_t) -> Status {
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mutex_);
        thread_name_ = name;
        started_ = true;
      }
      // The test thread and the run's thread wait on the same condition variable for different
      // flags, so everyone is woken and each predicate decides who goes on.
      changed_.notify_all();
      std::unique_lock lock(mutex_);
      // The predicate is tested before blocking, so a release that arrives before the run gets
      // here is not lost.
      changed_.wait(lock, [this] { return released_; });
      // Uses up the release. Otherwise a second run, as in the scheduled run test, would pass
      // straight through and could not be inspected.
      released_ = false;
      return outcome_;
    };
  }
  // Blocks without a time limit until a run has entered the runner, then clears the flag so that
  // the next call waits for the next run. With no run scheduled it would hang, which is why tests
  // check schedule's result as well.
  void wait_started() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
    started_ = false;
  }
  void release(Status outcome = ok_status()) {
    {
      std::lock_guard lock(mutex_);
      // Stored under the same lock as the flag and before it, so a run that sees `released_` also
      // sees the outcome meant for it.
      outcome_ = std::move(outcome);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::string thread_name() {
    std::lock_guard lock(mutex_);
    return thread_name_;
  }

 private:
  // Guards the two flags, the outcome and the thread name, all touched by both the test thread and
  // the run's thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
  Status outcome_;
  std::string thread_name_;
};

// Each test gets a fresh fixture, with two archives and no private folder. The folder is left out
// on purpose of the setup: the service has to make it, and the first test checks its mode.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    // "SQLite format 3" is 15 characters, and with the zero byte it forms the 16-byte header of an
    // unencrypted SQLite file. The zero is added separately because building a string from a
    // literal stops at the first one.
    write_file(archive_path(), std::string("SQLite format 3") + '\0' + std::string(100, 'p'));
    // One repeated byte and no SQLite header. The first 16 bytes are thus known in advance, which
    // the fingerprint test relies on.
    write_file(dir_ / "secret.velmoranotes", std::string(4096, '\x5a'));
  }

  std::string private_path() const { return dir_ / "data/com.velmoranotes.prototype"; }
  std::string archive_path() const { return dir_ / "notes.velmoranotes"; }
  std::string catalog_path() const { return private_path() + "/backup-state-v1.json"; }

  // A null key and no origin describe the archive as currently open. Setting `origin` turns the
  // same value into a request for a recorded history, which can be read but not run.
  Source plain() const { return Source{archive_path(), "archive-1", nullptr, std::nullopt}; }
  Source encrypted() const {
    auto key = archive::Password::make("correct horse");
    EXPECT_TRUE(key.ok());
    return Source{dir_ / "secret.velmoranotes", "archive-2", *key, std::nullopt};
  }

  Service make_service() { return Service(private_path(), gate_.runner()); }

  TempDir dir_;
  GatedRun gate_;
};

TEST_F(ServiceTest, FirstOriginIsWrittenWithDefaultsAndFoundAgainAfterRestart) {
  std::string id;
  {
    // The block destroys this service before `restarted` opens the same folder; while it lived,
    // its lock would make the second one fail.
    Service service = make_service();
    ASSERT_TRUE(service.initialize().ok());
    EXPECT_TRUE(exists(private_path() + "/backup-state-v1.lock"));
    EXPECT_FALSE(exists(catalog_path())) << "nothing changed yet, nothing written";
    struct stat meta {};
    ASSERT_EQ(::stat(private_path().c_str(), &meta), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: the
    // owner alone has access.
    EXPECT_EQ(meta.st_mode & 0777, 0700u);

    const auto origin = service.origin(plain());
    ASSERT_TRUE(origin.ok()) << origin.error().text();
    id = origin->id;
    EXPECT_TRUE(valid_id(id));
    EXPECT_EQ(origin->settings, Settings{});
    EXPECT_EQ(origin->protection, "plain");
    EXPECT_EQ(origin->source, archive_path());
    EXPECT_EQ(origin->source_identity, *identity(archive_path()));
    EXPECT_FALSE(origin->destination.has_value());
    // Asking again must find the stored origin, not add one; the size check on the parsed catalog
    // below confirms it.
    EXPECT_EQ(service.origin(plain())->id, id);
  }
  const auto stored = parse_catalog(read_file(catalog_path()));
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  ASSERT_EQ(stored->origins.size(), 1u);
  EXPECT_EQ(stored->origins[0].id, id);

  Service restarted = make_service();
  EXPECT_EQ(restarted.origin(plain())->id, id);
  // A new service first gives itself a fresh installation id in its constructor, so equality here
  // shows that loading replaced it with the stored one.
  EXPECT_EQ(restarted.catalog()->installation, stored->installation);
}

TEST_F(ServiceTest, AnArchiveThatIsNoLongerTheSameFileStartsANewHistory) {
  Service service = make_service();
  const std::string first = service.origin(plain())->id;

  Source other_identity = plain();
  other_identity.archive_id = "archive-other";
  EXPECT_NE(service.origin(other_identity)->id, first);

  // Same path, new file (a copy put in its place).
  const std::string bytes = read_file(archive_path());
  // write_file alone would refill the same file. Unlinking first makes it create a new one with
  // equal bytes, so the test shows that equal content does not carry a history over.
  ASSERT_EQ(::unlink(archive_path().c_str()), 0);
  write_file(archive_path(), bytes);
  const std::string replaced = service.origin(plain())->id;
  EXPECT_NE(replaced, first);

  // The older histories stay browsable by id.
  Source browse = plain();
  browse.origin = first;
  EXPECT_EQ(service.origin(browse)->id, first);
  browse.origin = "999";
  const auto unknown = service.origin(browse);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "Cronologia non registrata");
  // The three are the first archive, the other archive id and the replaced file. Neither lookup by
  // id added an entry, not even the one for the unknown id.
  EXPECT_EQ(service.catalog()->origins.size(), 3u);
}

TEST_F(ServiceTest, EncryptedArchivesAreFingerprintedByTheirHeader) {
  Service service = make_service();
  const auto origin = service.origin(encrypted());
  ASSERT_TRUE(origin.ok()) << origin.error().text();
  // For an encrypted archive the protection value is the SHA-256 in hex of the file's first 16
  // bytes, where a plain one has the word "plain".
  EXPECT_EQ(origin->protection, sha256_hex(std::string(16, '\x5a')));

  // A new encryption of the same file (new salt in the header) is another history.
  write_file(dir_ / "secret.velmoranotes", std::string(4096, '\x33'));
  const auto reencrypted = service.origin(encrypted());
  ASSERT_TRUE(reencrypted.ok());
  // Path, archive id and inode are unchanged, since write_file truncates in place, so only the
  // header's hash tells the two histories apart.
  EXPECT_NE(reencrypted->id, origin->id);
}

TEST_F(ServiceTest, SecondInstanceIsRefusedUntilTheFirstIsGone) {
  // Held in an optional so that reset() can destroy it, and with it the lock, in the middle of the
  // test.
  std::optional<Service> first(make_service());
  ASSERT_TRUE(first->origin(plain()).ok());
  const std::string before = read_file(catalog_path());

  // Building a second service on a locked folder succeeds; the refusal comes from the first call
  // that needs the catalog. It never schedules here, so it gets no runner.
  Service second(private_path(), nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto refused = second.origin(plain());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Backup gestiti da un’altra istanza: chiudila prima di riprovare");
  }
  // The refused attempts must not disturb the holder of the lock, which can still write.
  EXPECT_TRUE(first->configure(plain(), Settings{Frequency::kWeekly, 4, false}).ok());

  first.reset();
  ASSERT_TRUE(second.initialize().ok()) << "a lock failure is retried, not remembered";
  // The value 4 was written after `second` had been built and refused, so it must have read the
  // catalog after getting the lock.
  EXPECT_EQ(second.origin(plain())->settings.retention, 4);
  EXPECT_NE(read_file(catalog_path()), before);
}

TEST_F(ServiceTest, CatalogsThatCannotBeTrustedAreNeverTouched) {
  // Made inside a lambda so that the service is gone, and the folder unlocked, before the cases
  // open their own.
  const std::string good = [&] {
    Service service = make_service();
    EXPECT_TRUE(service.origin(plain()).ok());
    return read_file(catalog_path());
  }();
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  std::string with_letter = good;
  // The searched text, with its quotes and colon, is 16 characters long, so the offset lands on
  // the first character of the id. The result is still valid JSON of the same length, and only the
  // check of the value can refuse it.
  with_letter.replace(with_letter.find(R"("installation":")") + 16, 1, "x");
  // Broken JSON and valid JSON with an extra member share one message; version, field value and
  // size each have their own. The last text is one byte over the limit.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "Registro backup non leggibile: nessun file viene eliminato"},
      {"unknown member", R"({"version":1,"installation":"1","origins":[],"x":1})",
       "Registro backup non leggibile: nessun file viene eliminato"},
      {"version 2", R"({"version":2,"installation":"1","origins":[]})", "Versione registro backup non supportata"},
      {"installation with a letter", with_letter, "Registro backup non valido: file conservati"},
      {"too large", std::string(kMaxCatalogBytes + 1, ' '), "Registro backup troppo grande: file conservato"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(catalog_path(), c.text);
    Service service = make_service();
    // The second attempt must fail with the same text: a failed load may not leave an empty
    // catalog behind that the next call would write over the file.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Status status = service.configure(plain(), Settings{});
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().text(), c.expected);
    }
    EXPECT_FALSE(service.schedule(plain(), true, 1).ok());
    EXPECT_EQ(read_file(catalog_path()), c.text);
  }
}

TEST_F(ServiceTest, CatalogChangedByAnyoneElseStopsEveryWrite) {
  Service service = make_service();
  ASSERT_TRUE(service.configure(plain(), Settings{Frequency::kWeekly, 7, false}).ok());
  const std::string written = read_file(catalog_path());

  struct Case {
    const char* name;
    std::function<void()> tamper;
  };
  const Case cases[] = {
      {"edited", [&] { write_file(catalog_path(), written + " "); }},
      {"removed", [&] { ASSERT_EQ(::unlink(catalog_path().c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(catalog_path(), written);
    // Restoring the exact bytes makes the file trustworthy again.
    ASSERT_TRUE(service.configure(plain(), Settings{Frequency::kWeekly, 7, false}).ok());
    // Read after configure, so these are the bytes the service last agreed with. Since the next
    // round puts `written` back and is accepted, saving equal settings has to give equal bytes.
    const std::string agreed = read_file(catalog_path());
    c.tamper();
    // Noted separately because read_file gives an empty string for the removed file too. A refused
    // change must neither recreate a removed catalog nor delete an edited one.
    const bool present = exists(catalog_path());
    const std::string tampered = present ? read_file(catalog_path()) : "";

    const Status status = service.configure(plain(), Settings{Frequency::kOff, 2, false});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), kChangedOutside);
    EXPECT_EQ(exists(catalog_path()), present);
    if (present) {
      EXPECT_EQ(read_file(catalog_path()), tampered);
    }
    // Memory still agrees with what was last written.
    EXPECT_EQ(service.catalog()->origins[0].settings, (Settings{Frequency::kWeekly, 7, false}));
    write_file(catalog_path(), agreed);
  }

  // A catalog file appearing where none was recorded is someone else's as well.
  TempDir other;
  Service fresh(other / "private", nullptr);
  // Initializing now makes the service record that there is no catalog file. Without this call the
  // file written next would simply be loaded at first use.
  ASSERT_TRUE(fresh.initialize().ok());
  write_file(other / "private/backup-state-v1.json", written);
  const auto refused = fresh.origin(plain());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kChangedOutside);
  EXPECT_EQ(read_file(other / "private/backup-state-v1.json"), written);
}

TEST_F(ServiceTest, InterruptedRunIsReportedAfterRestart) {
  {
    Service service = make_service();
    const std::string id = service.origin(plain())->id;
    // Setting `pending` with no run under way leaves the catalog as a process that died during a
    // backup would.
    ASSERT_TRUE(service.update_origin(id, [](Origin& o) { o.pending = "/backups/x/backup.velmoranotes"; }).ok());
    ASSERT_TRUE(service.origin(encrypted()).ok());
    const std::string other = service.origin(encrypted())->id;
    ASSERT_TRUE(service
                    .update_origin(other,
                                   [](Origin& o) {
                                     o.pending = "/backups/y/backup.velmoranotes";
                                     o.last_error = "Backup non completato";
                                   })
                    .ok());
  }
  Service restarted = make_service();
  // No initialize() call is needed first: reading the catalog loads it, and the interrupted run is
  // noted on the way. Origins keep the order of registration, plain first.
  const auto catalog = restarted.catalog();
  ASSERT_TRUE(catalog.ok());
  EXPECT_EQ(catalog->origins[0].last_error,
            "Backup interrotto. File incompleti conservati; riprova per creare una nuova copia.");
  EXPECT_EQ(catalog->origins[0].pending, "/backups/x/backup.velmoranotes");
  EXPECT_EQ(catalog->origins[1].last_error, "Backup non completato") << "an earlier failure text is kept";
}

TEST_F(ServiceTest, SettingsAreCheckedStoredAndRefusedForProtectedHistories) {
  Service service = make_service();
  // 0 and 1001 lie just outside the allowed range; the loop further down accepts its two ends, 1
  // and 1000.
  for (const std::int64_t retention : {0, 1001, -1}) {
    const Status refused = service.configure(plain(), Settings{Frequency::kDaily, retention, false});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Conservazione consentita: da 1 a 1000 copie");
  }
  EXPECT_FALSE(exists(catalog_path())) << "a refused retention is checked before anything is created";

  for (const Settings& settings : {Settings{Frequency::kOff, 1, false}, Settings{Frequency::kWeekly, 1000, true}}) {
    ASSERT_TRUE(service.configure(plain(), settings).ok());
    EXPECT_EQ(parse_catalog(read_file(catalog_path()))->origins[0].settings, settings);
  }

  ASSERT_TRUE(service.protect_history(plain()).ok());
  // Only the cleanup flag is refused for a protected history: the same frequency and retention
  // with the flag off are accepted below.
  const Status refused = service.configure(plain(), Settings{Frequency::kDaily, 5, true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Storico precedente a una conversione: pulizia automatica non consentita");
  EXPECT_TRUE(service.configure(plain(), Settings{Frequency::kDaily, 5, false}).ok());
}

TEST_F(ServiceTest, DestinationRecordsTheCanonicalFolderAndItsIdentity) {
  Service service = make_service();
  ASSERT_EQ(::mkdir((dir_ / "disk").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ / "disk").c_str(), (dir_ / "via-link").c_str()), 0);

  // Goes through a symbolic link and a trailing dot, both of which must be resolved before the
  // folder is recorded.
  ASSERT_TRUE(service.destination(plain(), dir_ / "via-link/.").ok());
  auto origin = service.origin(plain());
  ASSERT_TRUE(origin->destination.has_value());
  // Resolved here as well, since the temporary directory may itself lie behind a link.
  const std::string canonical = std::filesystem::canonical(dir_ / "disk").string();
  EXPECT_EQ(origin->destination->base, canonical);
  EXPECT_EQ(origin->destination->identity, *identity(canonical));

  write_file(dir_ / "a-file", "x");
  const std::pair<std::string, std::string> refusals[] = {
      {dir_ / "absent", "Cartella backup non disponibile"},
      {dir_ / "a-file", "Scegli una cartella esistente"},
  };
  for (const auto& [folder, expected] : refusals) {
    const Status refused = service.destination(plain(), folder);
    ASSERT_FALSE(refused.ok()) << folder;
    EXPECT_EQ(refused.error().text(), expected);
  }
  // The refused folders must leave the earlier choice in place.
  EXPECT_EQ(service.origin(plain())->destination->base, canonical);

  ASSERT_TRUE(service.destination(plain(), std::nullopt).ok());
  EXPECT_FALSE(service.origin(plain())->destination.has_value());
  EXPECT_EQ(service.default_folder(), private_path() + "/backups");
}

TEST(RunDue, FollowsFrequencyLastSuccessAndTheOneMinuteRetry) {
  constexpr std::int64_t kHour = 3'600'000;
  // Any fixed time would do if it is large enough: the longest step back, 168 hours, is
  // 604,800,000 ms and stays well above zero.
  constexpr std::int64_t kNow = 1'000'000'000'000;
  struct Case {
    const char* name;
    Frequency frequency;
    std::optional<std::int64_t> last_success;
    std::optional<std::int64_t> last_attempt;
    std::optional<std::string> last_error;
    bool manual;
    bool due;
  };
  // Limits are inclusive: a daily plan is due at exactly 24 hours, and a failed run may be retried
  // after 60,000 ms but not after 59,999. A manual request passes over the interval, the off
  // setting and the retry delay. A success dated in the future counts as not yet due.
  const Case cases[] = {
      {"never ran", Frequency::kDaily, std::nullopt, std::nullopt, std::nullopt, false, true},
      {"daily, 23 hours", Frequency::kDaily, kNow - 23 * kHour, kNow - 23 * kHour, std::nullopt, false, false},
      {"daily, 23 hours, manual", Frequency::kDaily, kNow - 23 * kHour, kNow - 23 * kHour, std::nullopt, true, true},
      {"daily, exactly a day", Frequency::kDaily, kNow - 24 * kHour, kNow - 24 * kHour, std::nullopt, false, true},
      {"weekly, 6 days", Frequency::kWeekly, kNow - 144 * kHour, std::nullopt, std::nullopt, false, false},
      {"weekly, exactly a week", Frequency::kWeekly, kNow - 168 * kHour, std::nullopt, std::nullopt, false, true},
      {"off, never ran", Frequency::kOff, std::nullopt, std::nullopt, std::nullopt, false, false},
      {"off, manual", Frequency::kOff, kNow - 1, kNow - 1, std::nullopt, true, true},
      {"failed 59 s ago", Frequency::kDaily, std::nullopt, kNow - 59'999, "x", false, false},
      {"failed 60 s ago", Frequency::kDaily, std::nullopt, kNow - 60'000, "x", false, true},
      {"failed 59 s ago, manual", Frequency::kDaily, std::nullopt, kNow - 59'999, "x", true, true},
      {"failed, no attempt time", Frequency::kDaily, std::nullopt, std::nullopt, "x", false, true},
      {"success in the future", Frequency::kDaily, kNow + kHour, std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    Origin origin;
    origin.settings.frequency = c.frequency;
    origin.last_success = c.last_success;
    origin.last_attempt = c.last_attempt;
    origin.last_error = c.last_error;
    EXPECT_EQ(run_due(origin, c.manual, kNow), c.due) << c.name;
  }
}

TEST_F(ServiceTest, ScheduledRunHasItsOwnThreadAndItsOutcomeIsRecorded) {
  Service service = make_service();
  const std::string id = service.origin(plain())->id;
  constexpr std::int64_t kStart = 1'700'000'000'000;

  auto started = service.schedule(plain(), false, kStart);
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_TRUE(*started);
  // Must come before the name is read, because the run stores its name just before it raises the
  // started flag.
  gate_.wait_started();
  EXPECT_EQ(gate_.thread_name(), "velmora-backup");
  EXPECT_TRUE(service.running(id));
  // Read while the run is held at the gate, so the attempt time has to be on disk before the run
  // ends.
  EXPECT_EQ(parse_catalog(read_file(catalog_path()))->origins[0].last_attempt, kStart);

  // While it runs: no second run, no changes.
  EXPECT_FALSE(*service.schedule(plain(), true, kStart + 1));
  for (const Status& refused : {service.configure(plain(), Settings{Frequency::kOff, 3, false}),
                                service.destination(plain(), std::nullopt)}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), kWait);
  }

  gate_.release(Error::message("Destinazione backup non disponibile"));
  // release() only lets the runner return; the service still has to record the outcome. Reading
  // the catalog before this wait would be a race.
  service.wait_idle();
  EXPECT_FALSE(service.running(id));
  auto stored = parse_catalog(read_file(catalog_path()));
  EXPECT_EQ(stored->origins[0].last_error, "Destinazione backup non disponibile");

  // Within a minute of the failed attempt an automatic request waits; after it, a run starts and
  // clears the error.
  EXPECT_FALSE(*service.schedule(plain(), false, kStart + 59'000));
  ASSERT_TRUE(*service.schedule(plain(), false, kStart + 60'000));
  gate_.wait_started();
  // The old error is cleared on disk when the new run starts, not when it succeeds.
  EXPECT_FALSE(parse_catalog(read_file(catalog_path()))->origins[0].last_error.has_value());
  gate_.release();
  service.wait_idle();
  stored = parse_catalog(read_file(catalog_path()));
  EXPECT_FALSE(stored->origins[0].last_error.has_value());
  EXPECT_EQ(stored->origins[0].last_attempt, kStart + 60'000);
}

TEST_F(ServiceTest, OffScheduleRunsOnlyOnRequestAndHistoriesNeverRun) {
  Service service = make_service();
  ASSERT_TRUE(service.configure(plain(), Settings{Frequency::kOff, 3, false}).ok());
  EXPECT_FALSE(*service.schedule(plain(), false, 5));
  ASSERT_TRUE(*service.schedule(plain(), true, 5));
  gate_.wait_started();
  gate_.release();
  // With the run over, the refusal below can only come from the request naming a history, not from
  // a backup in progress.
  service.wait_idle();

  Source history = plain();
  // This is the id of the current archive itself, yet naming it is enough to make the request a
  // history and have it refused.
  history.origin = service.origin(plain())->id;
  const auto refused = service.schedule(history, true, 6);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Apri e sblocca l’archivio prima di creare nuovi backup");
}

TEST_F(ServiceTest, FailedCatalogWriteLeavesTheRunUnstarted) {
  Service service = make_service();
  ASSERT_TRUE(service.origin(plain()).ok());
  // A trailing newline leaves the JSON's meaning alone but changes the file's digest, which is
  // enough to stop the write.
  write_file(catalog_path(), read_file(catalog_path()) + "\n");
  const auto refused = service.schedule(plain(), true, 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kChangedOutside);
  const auto catalog = service.catalog();
  // The attempt time set for the write is undone in memory, and the id does not stay among the
  // running ones, where it would block later requests.
  EXPECT_FALSE(catalog->origins[0].last_attempt.has_value());
  EXPECT_FALSE(service.running(catalog->origins[0].id));
}

TEST_F(ServiceTest, PasswordConversionWaitsForTheRunAndCarriesThePlan) {
  Service service = make_service();
  ASSERT_EQ(::mkdir((dir_ / "disk").c_str(), 0700), 0);
  ASSERT_TRUE(service.destination(plain(), dir_ / "disk").ok());
  // Cleanup is switched on here so that the plan can be seen to come back with it off.
  ASSERT_TRUE(service.configure(plain(), Settings{Frequency::kWeekly, 4, true}).ok());
  const std::string old_id = service.origin(plain())->id;

  ASSERT_TRUE(*service.schedule(plain(), true, 100));
  gate_.wait_started();
  // Needs a thread of its own: protect_history blocks until the run ends, and this thread is the
  // one that must open the gate.
  auto protecting = std::async(std::launch::async, [&] { return service.protect_history(plain()); });
  // A slow machine cannot make this check fail wrongly, since a late start also looks like
  // waiting.
  EXPECT_EQ(protecting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the conversion must wait for the run";
  gate_.release();
  const auto plan = protecting.get();
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_FALSE(service.running(old_id));
  // Frequency, retention and destination pass to the plan, while cleanup is dropped, so the new
  // archive does not begin by deleting copies.
  EXPECT_EQ(plan->settings, (Settings{Frequency::kWeekly, 4, false}));
  ASSERT_TRUE(plan->destination.has_value());
  EXPECT_EQ(plan->destination->base, std::filesystem::canonical(dir_ / "disk").string());

  // Stands for the converted archive. Its path, archive id and header all differ, so installing
  // the plan adds a second origin and leaves the old one protected.
  const Source converted = encrypted();
  ASSERT_TRUE(service.install_plan(converted, *plan).ok());
  const auto stored = parse_catalog(read_file(catalog_path()));
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->origins.size(), 2u);
  const Origin& old_origin = stored->origins[0];
  EXPECT_TRUE(old_origin.protected_history);
  EXPECT_FALSE(old_origin.settings.cleanup);
  EXPECT_EQ(old_origin.cleanup_warning,
            "Storico precedente a una conversione: copie conservate con la password e la cifratura originali; "
            "pulizia automatica disabilitata.");
  const Origin& new_origin = stored->origins[1];
  EXPECT_NE(new_origin.id, old_id);
  EXPECT_EQ(new_origin.settings, (Settings{Frequency::kWeekly, 4, false}));
  EXPECT_EQ(new_origin.destination, plan->destination);
  EXPECT_FALSE(new_origin.protected_history);
}

TEST_F(ServiceTest, UpdateOfAGoneOriginIsRefused) {
  Service service = make_service();
  // The catalog is empty, so no id can match. An update changes an existing origin and never
  // creates one.
  const Status refused = service.update_origin("12345", [](Origin&) {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Origine backup assente");
}

}  // namespace
}  // namespace velmora::backups
