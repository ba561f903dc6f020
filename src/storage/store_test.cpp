/*
 * Drives the store through loading, saving, closing, inspection and restoring on real temporary
 * directories, and checks both the returned errors and the bytes left on disk. The fixture
 * supplies small document rules whose outcome a test can change while a store is in use, so faults
 * can be placed between two steps of one save. Most scenarios begin with a load and a first save
 * at revision 1, then damage or edit files directly and compare directory snapshots around the
 * next call. One test makes file calls fail in turn, and the last one uses a child process to hold
 * the lock.
 */
#include "storage/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "core/canonical_json.h"
#include "fs/fault_sweep.h"
#include "storage/store_testing.h"

namespace velmora::storage {
namespace {

using testing::exists;
using testing::names_like;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

// A small document the fixture's validator accepts; `title` tells versions apart.
std::string doc(const std::string& title) {
  // The title is inserted without JSON escaping, so it must not contain quotes, backslashes or
  // control characters.
  return R"({"version":1,"id":"lesson-a","title":")" + title + R"("})";
}

// Well-formed JSON that fails only on its version, so it reaches the rule behind kBadIdentity and
// not the parse error.
const std::string kInvalid = R"({"version":2,"id":"lesson-a","title":"x"})";
const std::string kBadIdentity = "Archivio non valido: versione o identità";

// The store under test with document rules the test controls: a validator that accepts objects
// with version 1 (and can be told to fail or act on its n-th look at a given text), and an asset
// check that can be told to fail.
class StoreTest : public ::testing::Test {
 protected:
  struct Hook {
    std::string text;                 // fires when this text is validated ...
    int nth = 0;                      // ... for the nth time
    std::function<Status()> action;   // its result replaces the validation's
  };

  // The callbacks capture the fixture, not its current values: setting hook_ or asset_error_ later
  // affects stores already built, and such a store must not be used after the fixture is gone.
  DocumentRules rules() {
    DocumentRules rules;
    rules.validate = [this](std::string_view text) -> Status {
      // The counter moves only when the text matches, because the conditions short-circuit. It
      // passes nth once and keeps counting, so a hook fires a single time: with nth 3, the first
      // two looks and the fourth validate normally.
      if (hook_ && text == hook_->text && ++hook_seen_ == hook_->nth) return hook_->action();
      const auto parsed = parse_json(text);
      if (!parsed.ok()) return Error::message("JSON non valido: " + parsed.error().text());
      const Json& value = *parsed;
      // Each contains() must come before the lookup, since indexing a const object with a missing
      // key is not allowed. The type test also refuses 1.0, which would compare equal to 1.
      if (!value.is_object() || !value.contains("version") || !value["version"].is_number_unsigned() ||
          value["version"] != 1 || !value.contains("id") || !value["id"].is_string()) {
        return Error::message(kBadIdentity);
      }
      return ok_status();
    };
    // Both arguments are ignored: the result depends on asset_error_ alone, so these tests need no
    // image files.
    rules.check_assets = [this](const std::string&, std::string_view) -> Status {
      if (!asset_error_.empty()) return Error::message(asset_error_);
      return ok_status();
    };
    return rules;
  }

  Store make_store() { return Store(dir_.path(), rules()); }

  std::string at(const std::string& name) const { return dir_ / name; }

  // A store holding `first` in both files after one save; returns its session.
  std::string seed(Store& store, const std::string& first) {
    // The EXPECT forms are used because an ASSERT can only leave a function that returns void. The
    // save accepts revision 1, so a caller's next save must use 2 or more.
    const auto loaded = store.load();
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    const Status saved = store.save(first, loaded->session, 1);
    EXPECT_TRUE(saved.ok()) << saved.error().text();
    return loaded->session;
  }

  TempDir dir_;
  // Absent means plain validation.
  std::optional<Hook> hook_;
  // Arming a hook does not reset this count; a test must zero it first, or earlier looks at the
  // same text count towards nth.
  int hook_seen_ = 0;
  // Empty lets the asset check pass. The value stays in force until a test clears it.
  std::string asset_error_;
};

TEST_F(StoreTest, EmptyDirectoryLoadsWithoutDocumentAndCreatesTheLock) {
  Store store = make_store();
  const auto loaded = store.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_FALSE(loaded->document.has_value());
  EXPECT_FALSE(loaded->session.empty());
  EXPECT_EQ(store.revision(), 0);
  EXPECT_TRUE(exists(at("workspace.lock")));
  EXPECT_FALSE(exists(at("workspace-v1.json")));
}

TEST_F(StoreTest, MissingDirectoryIsCreatedOnFirstUse) {
  // Only the last path component is missing here, which the store creates itself. The second path
  // below lacks its parents too, and that is an error, not a recursive creation.
  Store store(dir_ / "nested", rules());
  ASSERT_TRUE(store.load().ok());
  EXPECT_TRUE(exists(dir_ / "nested/workspace.lock"));

  Store orphan(dir_ / "no/such/parent", rules());
  const auto refused = orphan.load();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "Accesso directory archivio: No such file or directory. I file recuperabili sono conservati.");
}

TEST_F(StoreTest, LeftoversWithoutPrimaryRefuseToLoadAsEmpty) {
  // One kind of recoverable file at a time, each in its own directory, so each must trigger the
  // refusal alone.
  for (const char* leftover : {"workspace-v1.json.bak", "workspace-v1.json.primary.1-2-3.tmp",
                               "workspace-v1.json.workspace-v1.json.1-2-3.preserved"}) {
    SCOPED_TRACE(leftover);
    TempDir dir;
    // The leftover holds a valid document, so the refusal comes from the missing primary and not
    // from bad content.
    write_file(dir / leftover, doc("kept"));
    Store store(dir.path(), rules());
    const auto loaded = store.load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text(),
              "Archivio principale assente; esistono backup o file temporanei. Recupero esplicito necessario.");
    EXPECT_EQ(read_file(dir / leftover), doc("kept"));
  }
}

TEST_F(StoreTest, FirstSaveWritesBothFilesAndReloadsInANewStore) {
  {
    Store store = make_store();
    seed(store, doc("one"));
    EXPECT_EQ(read_file(at("workspace-v1.json")), doc("one"));
    // There is no earlier version at the first save, so the backup receives the new text as well.
    EXPECT_EQ(read_file(at("workspace-v1.json.bak")), doc("one"));
    EXPECT_EQ(store.revision(), 1);
  }
  Store reopened = make_store();
  const auto loaded = reopened.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->document, doc("one"));
  // Revisions count within a session and are not stored: the file was saved at revision 1, yet the
  // new session starts at 0.
  EXPECT_EQ(reopened.revision(), 0);
  // Staging files are consumed by the renames of a successful save.
  EXPECT_TRUE(names_like(dir_.path(), "workspace-v1.json.", ".tmp").empty());
}

TEST_F(StoreTest, LaterSaveKeepsThePreviousVersionAsBackup) {
  Store store = make_store();
  const std::string session = seed(store, doc("one"));
  ASSERT_TRUE(store.save(doc("two"), session, 2).ok());
  // The revision jumps from 2 to 5: it has to rise, but need not be consecutive. The backup moves
  // one version per save, so it holds "two" and "one" is gone.
  ASSERT_TRUE(store.save(doc("three"), session, 5).ok());
  EXPECT_EQ(read_file(at("workspace-v1.json")), doc("three"));
  EXPECT_EQ(read_file(at("workspace-v1.json.bak")), doc("two"));
  EXPECT_EQ(store.revision(), 5);
}

TEST_F(StoreTest, UnchangedDocumentIsNotRewrittenButItsRevisionIsAccepted) {
  Store store = make_store();
  const std::string session = seed(store, doc("one"));
  struct stat before {};
  // The inode is recorded because contents alone cannot tell: a rewrite with equal text would
  // leave the same snapshot, but renaming a staging file over the primary would give it a new
  // inode.
  ASSERT_EQ(::stat(at("workspace-v1.json").c_str(), &before), 0);
  const auto files_before = snapshot(dir_.path());

  ASSERT_TRUE(store.save(doc("one"), session, 2).ok());
  struct stat after {};
  ASSERT_EQ(::stat(at("workspace-v1.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(snapshot(dir_.path()), files_before);
  EXPECT_EQ(store.revision(), 2);
}

TEST_F(StoreTest, RefusedSavesWriteNothing) {
  Store store = make_store();
  const std::string session = seed(store, doc("one"));
  // Accepting revision 3 leaves room below it for the older revision case, while 4 passes the
  // revision check in the cases meant to fail for another reason.
  ASSERT_TRUE(store.save(doc("two"), session, 3).ok());

  struct Case {
    const char* name;
    std::string document;
    std::string session;
    std::int64_t revision;
    std::string asset_error;
    // Empty when the text includes the parser's own wording; then only the prefix is checked.
    std::string expected;
  };
  const std::string stale = "Sessione o revisione obsoleta: scrittura rifiutata";
  const Case cases[] = {
      {"invalid document", kInvalid, session, 4, "", kBadIdentity},
      {"not JSON", "{", session, 4, "", ""},
      {"asset check", doc("three"), session, 4, "Metadati asset abc non coerenti", "Metadati asset abc non coerenti"},
      {"other session", doc("three"), session + "x", 4, "", stale},
      {"empty session", doc("three"), "", 4, "", stale},
      {"same revision", doc("three"), session, 3, "", stale},
      {"older revision", doc("three"), session, 2, "", stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned on each pass, so the error of the asset case does not leak into the cases after it.
    asset_error_ = c.asset_error;
    const auto before = snapshot(dir_.path());
    const Status saved = store.save(c.document, c.session, c.revision);
    ASSERT_FALSE(saved.ok());
    if (!c.expected.empty()) {
      EXPECT_EQ(saved.error().text(), c.expected);
    } else {
      EXPECT_TRUE(saved.error().text().starts_with("JSON non valido: ")) << saved.error().text();
    }
    EXPECT_EQ(snapshot(dir_.path()), before);
    // A refused save must not use up its revision: if 4 were accepted once, the later cases with 4
    // would fail for being stale and prove nothing.
    EXPECT_EQ(store.revision(), 3);
  }
}

TEST_F(StoreTest, SaveBeforeAnyLoadIsStale) {
  Store store = make_store();
  // Before a load the store's own session is also empty, so comparing the two strings would find
  // them equal. The save must be refused all the same.
  const Status saved = store.save(doc("one"), "", 1);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "Sessione o revisione obsoleta: scrittura rifiutata");
  EXPECT_FALSE(exists(at("workspace-v1.json")));
}

TEST_F(StoreTest, PrimaryEditedByAnotherProgramBlocksTheNextSave) {
  Store store = make_store();
  const std::string session = seed(store, doc("one"));
  // The foreign text is a valid document, so only the comparison with the last text this store
  // wrote can stop the save.
  write_file(at("workspace-v1.json"), doc("edited elsewhere"));
  const auto before = snapshot(dir_.path());

  const Status saved = store.save(doc("two"), session, 2);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(),
            "Archivio modificato da un altro processo. Salvataggio bloccato; modifiche in memoria conservate.");
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(StoreTest, PrimaryCreatedByAnotherProgramInAnEmptyStoreBlocksTheSave) {
  Store store = make_store();
  const auto loaded = store.load();
  ASSERT_TRUE(loaded.ok());
  // The store loaded as empty and so remembers no text; a primary that appears afterwards must
  // count as a foreign change, not as a first save to overwrite.
  write_file(at("workspace-v1.json"), doc("theirs"));
  const Status saved = store.save(doc("mine"), loaded->session, 1);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(),
            "Archivio modificato da un altro processo. Salvataggio bloccato; modifiche in memoria conservate.");
  EXPECT_EQ(read_file(at("workspace-v1.json")), doc("theirs"));
}

TEST_F(StoreTest, DamagedBackupIsKeptBeforeASaveReplacesIt) {
  Store store = make_store();
  const std::string session = seed(store, doc("one"));
  write_file(at("workspace-v1.json.bak"), "damaged backup");

  ASSERT_TRUE(store.save(doc("two"), session, 2).ok());
  // The backup now holds the previous primary, not the damaged text, which survives only in the
  // kept copy checked below.
  EXPECT_EQ(read_file(at("workspace-v1.json.bak")), doc("one"));
  const auto kept = names_like(dir_.path(), "workspace-v1.json.workspace-v1.json.bak.", ".preserved");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(at(kept[0])), "damaged backup");
}

TEST_F(StoreTest, BackupThatIsNotARegularFileStopsTheSave) {
  Store store = make_store();
  const std::string session = seed(store, doc("one"));
  ASSERT_EQ(::unlink(at("workspace-v1.json.bak").c_str()), 0);
  // The link leads to a valid document, so reading through it would succeed. The refusal therefore
  // rests on the kind of file, not on its content.
  ASSERT_EQ(::symlink(at("workspace-v1.json").c_str(), at("workspace-v1.json.bak").c_str()), 0);

  const Status saved = store.save(doc("two"), session, 2);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "Il file sospetto non è regolare: recupero manuale necessario");
  EXPECT_EQ(read_file(at("workspace-v1.json")), doc("one"));
  EXPECT_EQ(store.revision(), 1);
}

// Faults injected between the steps of a save, through the validator's looks at one text.
TEST_F(StoreTest, FaultsDuringTheWriteKeepTheFilesAndStopBeforeThePrimary) {
  struct Case {
    const char* name;
    std::string text;  // the text whose nth validation triggers the fault
    int nth;
    // The edit leaves validation successful, so the store has to notice the changed file by
    // itself.
    bool edit_primary;  // true: another program rewrites the primary; false: the read-back fails
    std::string expected;
    std::string staging_kind;  // staging file left behind
  };
  // During save(two) after seed(one): validations of doc("one") are the read of the primary,
  // the read of the backup and the read-back of the backup staging file, in that order; of
  // doc("two") the argument check and then the read-back of the primary staging file.
  const Case cases[] = {
      {"primary changed after the backup was staged", doc("one"), 3, true,
       "Archivio cambiato durante la scrittura; temporaneo conservato", "primary"},
      {"primary staging reads back wrong", doc("two"), 2, false,
       "Verifica temporaneo fallita; file conservato", "primary"},
      {"backup staging reads back wrong", doc("one"), 3, false,
       "Verifica temporaneo fallita; file conservato", "backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store store(dir.path(), rules());
    // No hook may be active during the first load and save, which validate doc("one") too.
    hook_.reset();
    const std::string session = [&] {
      const auto loaded = store.load();
      EXPECT_TRUE(store.save(doc("one"), loaded->session, 1).ok());
      return loaded->session;
    }();
    // Counting restarts after the first save, so nth refers only to validations made by the save
    // of doc("two").
    hook_seen_ = 0;
    const std::string path = dir / "workspace-v1.json";
    // The action captures this iteration's case and path by reference, which is why the hook is
    // dropped right after the save.
    hook_ = Hook{c.text, c.nth, [&]() -> Status {
                   if (!c.edit_primary) return Error::message("Archivio non valido: blocco");
                   write_file(path, doc("someone else"));
                   return ok_status();
                 }};

    const Status saved = store.save(doc("two"), session, 2);
    hook_.reset();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(), c.expected);
    // Either the other program's text or the old one must remain, never doc("two"): the fault has
    // to be found before the primary is renamed.
    EXPECT_EQ(read_file(path), c.edit_primary ? doc("someone else") : doc("one"));
    // The same text is right whether or not the backup was already replaced, since the previous
    // primary was doc("one") as well.
    EXPECT_EQ(read_file(dir / "workspace-v1.json.bak"), doc("one"));
    // The surviving file's kind shows how far the save got. In the first case a complete primary
    // staging file exists but was not renamed over the foreign edit.
    EXPECT_EQ(names_like(dir.path(), "workspace-v1.json." + c.staging_kind + ".", ".tmp").size(), 1u);
    EXPECT_EQ(store.revision(), 1);
  }
}

// Every file call of a save failing in turn: a coded error in the store's form, the primary
// holding the last saved text or the new one, a valid backup, and no partial file left (complete
// staging files are the store's recoverable files and may stay). The next save succeeds.
TEST_F(StoreTest, EveryFailingCallOfASaveKeepsTheFilesWholeAndTheNextSaveSucceeds) {
  using fs::Op;
  Store store = make_store();
  const std::string session = seed(store, doc("v0"));
  int revision = 1;
  // The text the primary is known to hold, carried from one step to the next.
  std::string saved = doc("v0");
  fs::FaultEnv env;
  // Set up after the seeding save, so that save runs before the fault environment is in place.
  fs::ScopedEnv scoped(env);
  const int injected = fs::testing::sweep(
      env, {Op::kOpen, Op::kRead, Op::kWrite, Op::kSync, Op::kSyncDir, Op::kRename, Op::kStat, Op::kList},
      {ENOSPC, EIO}, [] {},
      [&] {
        // Each attempt gets a new revision and a new text, even after a failure: the first is
        // revision 2 with "v2", the next 3 with "v3". No attempt can thus be stale or equal to the
        // file on disk.
        ++revision;
        return store.save(doc("v" + std::to_string(revision)), session, revision);
      },
      [&](const fs::testing::SweepStep& step, const Status& status) {
        const std::string attempted = doc("v" + std::to_string(revision));
        const std::string primary = read_file(at("workspace-v1.json"));
        if (status.ok()) {
          EXPECT_EQ(primary, attempted);
          saved = attempted;
        } else {
          // A failure is acceptable only in a step where a fault was really injected.
          EXPECT_TRUE(step.injected);
          // A failing call of the file system in the store's form; a failing read-back or re-read
          // in the store's own words.
          if (status.error().is_io()) {
            EXPECT_TRUE(status.error().text().ends_with(". I file recuperabili sono conservati."))
                << status.error().text();
          } else {
            EXPECT_TRUE(status.error().is_message());
            EXPECT_FALSE(status.error().text().empty());
          }
          // Both texts are allowed because a call can fail after the primary's rename, for
          // instance while flushing the directory. The new text is then already in place and
          // becomes the reference for the next step.
          EXPECT_TRUE(primary == saved || primary == attempted) << primary;
          if (primary == attempted) saved = attempted;
        }
        const std::string backup = read_file(at("workspace-v1.json.bak"));
        EXPECT_TRUE(backup.starts_with(R"({"version":1,)")) << backup;
        // Staged texts and kept copies that stay are whole (a backup that could not be read is
        // kept before it is replaced, as a damaged one would be).
        for (const std::string& suffix : {".tmp", ".preserved"}) {
          for (const std::string& name : names_like(dir_.path(), "workspace-v1.json.", suffix)) {
            const std::string staged = read_file(at(name));
            // The last alternative admits any version written by this test, since a leftover may
            // hold an older one. The ending checked next is what exposes a truncated file.
            EXPECT_TRUE(staged == attempted || staged == primary || staged == backup || staged == saved ||
                        staged.starts_with(R"({"version":1,"id":"lesson-a","title":"v)"))
                << name << ": " << staged;
            EXPECT_TRUE(staged.ends_with(R"("})")) << name << ": " << staged;
            // Removed so that the next step examines only the files it left itself.
            std::filesystem::remove(at(name));
          }
        }
      });
  // Guards against a sweep that injects almost nothing, in which case the checks above would pass
  // without testing failures.
  EXPECT_GT(injected, 10);
  ASSERT_TRUE(store.save(doc("last"), session, ++revision).ok());
  EXPECT_EQ(read_file(at("workspace-v1.json")), doc("last"));
}

TEST_F(StoreTest, DamagedPrimaryIsRecoveredFromTheBackupAndKept) {
  Store store = make_store();
  const std::string session = seed(store, doc("one"));
  ASSERT_TRUE(store.save(doc("two"), session, 2).ok());
  // After two saves the primary held "two" and the backup "one", so this damage destroys the only
  // copy of "two" and the restore below can bring back only "one".
  write_file(at("workspace-v1.json"), "{\"damaged\":");

  const auto refused = store.load();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with("JSON non valido: ")) << refused.error().text();
  EXPECT_EQ(read_file(at("workspace-v1.json")), "{\"damaged\":");

  const auto info = store.inspect();
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_TRUE(info->backup_available);
  EXPECT_EQ(info->message, "Backup validato disponibile. Il ripristino conserva l'originale sospetto.");

  const auto restored = store.restore();
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_EQ(restored->document, doc("one"));
  EXPECT_NE(restored->session, session);
  EXPECT_EQ(store.revision(), 0);
  EXPECT_EQ(read_file(at("workspace-v1.json")), doc("one"));
  EXPECT_EQ(read_file(at("workspace-v1.json.bak")), doc("one"));
  const auto kept = names_like(dir_.path(), "workspace-v1.json.workspace-v1.json.", ".preserved");
  // The prefix would also match a kept copy of the backup, whose name goes on with "bak". A single
  // match therefore shows that only the damaged primary was set aside.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(at(kept[0])), "{\"damaged\":");

  // The restored session saves normally; the old one is stale.
  EXPECT_FALSE(store.save(doc("three"), session, 3).ok());
  // Revision 1 is valid again because the restore began a new session at 0. The old session was
  // refused just above even with the higher revision 3.
  ASSERT_TRUE(store.save(doc("three"), restored->session, 1).ok());
  EXPECT_EQ(read_file(at("workspace-v1.json")), doc("three"));
}

TEST_F(StoreTest, RestoreWithoutAUsableBackupChangesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> backup;
    std::string expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "Backup assente"},
      {"invalid", kInvalid, kBadIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "workspace-v1.json", doc("current"));
    if (c.backup) write_file(dir / "workspace-v1.json.bak", *c.backup);
    Store store(dir.path(), rules());
    // The lock is taken before the snapshot because taking it creates "workspace.lock"; otherwise
    // restore() would add that file and the directories would differ.
    ASSERT_TRUE(store.acquire().ok());
    const auto before = snapshot(dir.path());
    const auto restored = store.restore();
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().text(), c.expected);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST_F(StoreTest, InspectReportsTheBackupAndListsLeftoversSorted) {
  struct Case {
    const char* name;
    std::optional<std::string> backup;
    bool available;
    std::string message;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false, "Backup assente."},
      {"valid", doc("old"), true, "Backup validato disponibile. Il ripristino conserva l'originale sospetto."},
      {"invalid", kInvalid, false, "Backup non valido: " + kBadIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Created in the reverse of the expected order, so a list in creation order would fail. The
    // names differ first at "bak", "primary" and "restore", which sort as b, p, r.
    write_file(dir / "workspace-v1.json.restore.5-1-0.tmp", doc("x"));
    write_file(dir / "workspace-v1.json.primary.5-2-1.tmp", doc("x"));
    if (c.backup) write_file(dir / "workspace-v1.json.bak", *c.backup);
    Store store(dir.path(), rules());
    const auto info = store.inspect();
    // An absent or invalid backup is a finding, not a failure: inspect() succeeds and reports it
    // in the message, even with no primary in the directory.
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->backup_available, c.available);
    EXPECT_EQ(info->message, c.message);
    std::vector<std::string> expected;
    if (c.backup) expected.push_back("workspace-v1.json.bak");
    expected.push_back("workspace-v1.json.primary.5-2-1.tmp");
    expected.push_back("workspace-v1.json.restore.5-1-0.tmp");
    EXPECT_EQ(info->files, expected);
  }
}

TEST(RecoveryInfo, SerialisesItsThreeMembers) {
  // The flag and the message disagree on purpose of the check: each member must be written as
  // given, with neither derived from the other.
  RecoveryInfo info{true, {"workspace-v1.json.bak"}, "Backup assente."};
  EXPECT_EQ(canonical_json(info.to_json()),
            R"({"backupAvailable":true,"files":["workspace-v1.json.bak"],"message":"Backup assente."})");
}

TEST_F(StoreTest, ConfirmExitNeedsTheLastRevisionAndAnUnchangedFile) {
  Store store = make_store();
  const std::string session = seed(store, doc("one"));
  ASSERT_TRUE(store.save(doc("two"), session, 4).ok());
  EXPECT_TRUE(store.confirm_exit(session, 4).ok());

  const std::string mismatch = "La revisione salvata non corrisponde alla chiusura";
  // One revision below the accepted 4, one above it, and the right revision with another session:
  // the match must be exact, so a higher revision is no better than a lower one.
  for (const auto& [s, revision] : std::vector<std::pair<std::string, std::int64_t>>{
           {session, 3}, {session, 5}, {session + "x", 4}}) {
    const Status refused = store.confirm_exit(s, revision);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), mismatch);
  }

  const std::string changed =
      "Archivio cambiato dopo l'ultimo salvataggio. Chiusura bloccata; dati in memoria conservati.";
  write_file(at("workspace-v1.json"), doc("edited"));
  Status refused = store.confirm_exit(session, 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), changed);

  // A missing primary gets the same answer as an edited one, not a file system error.
  ASSERT_EQ(::unlink(at("workspace-v1.json").c_str()), 0);
  refused = store.confirm_exit(session, 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), changed);
}

TEST_F(StoreTest, VerifiedSnapshotNeedsASavedUnchangedDocumentWithGoodAssets) {
  Store store = make_store();
  // Nothing has been loaded or saved yet, so there is no text to compare the primary with.
  auto snapshot_result = store.verified_snapshot();
  ASSERT_FALSE(snapshot_result.ok());
  EXPECT_EQ(snapshot_result.error().text(), "Salva il documento prima di migrare");

  const std::string session = seed(store, doc("one"));
  snapshot_result = store.verified_snapshot();
  ASSERT_TRUE(snapshot_result.ok()) << snapshot_result.error().text();
  EXPECT_EQ(*snapshot_result, doc("one"));

  asset_error_ = "Metadati asset abc non coerenti";
  snapshot_result = store.verified_snapshot();
  ASSERT_FALSE(snapshot_result.ok());
  EXPECT_EQ(snapshot_result.error().text(), asset_error_);
  // Cleared so that the next refusals can come only from the edited file.
  asset_error_.clear();

  write_file(at("workspace-v1.json"), doc("edited"));
  snapshot_result = store.verified_snapshot();
  ASSERT_FALSE(snapshot_result.ok());
  EXPECT_EQ(snapshot_result.error().text(), "Sorgente JSON modificata esternamente; migrazione bloccata");

  // This text is both invalid and different from the last one saved. The validation error is
  // expected, so validation has to run before the comparison.
  write_file(at("workspace-v1.json"), kInvalid);
  snapshot_result = store.verified_snapshot();
  ASSERT_FALSE(snapshot_result.ok());
  EXPECT_EQ(snapshot_result.error().text(), kBadIdentity);
}

TEST_F(StoreTest, PrimaryThatIsNotARegularFileIsNeverReplaced) {
  // A directory takes the primary's name, so load() must report the kind of file and not treat the
  // store as empty.
  ASSERT_EQ(::mkdir(at("workspace-v1.json").c_str(), 0700), 0);
  Store store = make_store();
  const auto loaded = store.load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(), "Percorso archivio non regolare; non viene sostituito");
  EXPECT_TRUE(std::filesystem::is_directory(at("workspace-v1.json")));
}

// The lock excludes a second process, and is free again once the holder is gone.
TEST_F(StoreTest, SecondProcessIsRefusedWhileTheLockIsHeld) {
  // `ready` carries the child's one-byte answer to the parent. `release` carries no data: the
  // child waits for its end of file, which arrives only when no process holds the write end, so
  // the child must close its own copy too.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit, so it never returns into the test runner. The holder's destructor
  // does not run; the lock goes when the system closes the process's descriptors.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // Empty rules are enough because the child only takes the lock and never validates a document.
    Store holder(dir_.path(), DocumentRules{});
    const char answer = holder.acquire().ok() ? '1' : '0';
    (void)!::write(ready[1], &answer, 1);
    char done;
    (void)!::read(release[0], &done, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char answer = 0;
  // Blocks until the child has tried the lock, so the parent cannot get there first. The parent
  // has closed its write end, so a child that died early gives 0 bytes here instead of a hang.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, '1');

  // Created after the fork, so the child inherits nothing from this store.
  Store second = make_store();
  const auto refused = second.load();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "Archivio già in uso o lock non supportato: Resource temporarily unavailable. I file recuperabili sono "
            "conservati.");
  EXPECT_FALSE(exists(at("workspace-v1.json")));

  ::close(release[1]);
  int status = 0;
  // Waiting for the child to end guarantees that its lock is gone before the retry; closing the
  // pipe alone would leave a race.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  // The same store object tries again: a refused lock must not leave it unusable.
  EXPECT_TRUE(second.load().ok());
  EXPECT_TRUE(exists(at("workspace.lock")));
}

}  // namespace
}  // namespace velmora::storage
