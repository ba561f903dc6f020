/*
 * Builds small archives in temporary directories, runs each copy, save, export, restore,
 * conversion and index rebuild on them, and judges the result from outside the call. Helpers
 * create a version-4 or version-5 archive, with or without a password; the tests then reopen what
 * was written, compare its verification figures with the source's, and compare file digests and
 * directory listings taken before and after. Failures are provoked with injected write errors, a
 * full disk, a held lock, taken names or stale arguments. Those tests check the error and also
 * what stays on disk. Fault plans are set only after the fixture exists, so the setup itself is
 * not hit.
 */
#include "archive/conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "archive/fault_vfs.h"
#include "archive/files.h"
#include "archive/full_disk_fixture.h"
#include "archive/projection.h"
#include "archive/schema.h"
#include "core/sha256.h"
#include "fixtures/sample_notebook.h"
#include "fs/fault_sweep.h"
#include "incremental/incremental_fixture.h"

namespace velmora::archive {
namespace {

using ::testing::HasSubstr;
using velmora::incremental::testing::TempDir;
using velmora::archive::testing::FullDisk;
using velmora::testing::SampleImage;

// Built once and returned by reference, so the bytes stored as a blob and the notebook that refers
// to them come from the same object.
const SampleImage& first_image() {
  static const SampleImage image = velmora::testing::sample_image(2, 1, 10);
  return image;
}
// Made from other arguments than the first image, so an archive holds two distinct assets, the
// count of 2 that the first test expects.
const SampleImage& second_image() {
  static const SampleImage image = velmora::testing::sample_image(1, 1, 200);
  return image;
}

// Callers pass on the raw pointer from `get()`, so the returned owner has to live as long as the
// call or test that uses the key. A temporary owner is enough within one full expression.
SharedPassword password(const char* text) {
  auto made = Password::make(text);
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

// A file that cannot be opened gives an empty string, not a failure, because the stream iterators
// are equal at once. Tests that need the file to exist must check that separately.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The explicit length 16 keeps the zero byte that ends SQLite's header text; built from the
// literal alone, the string would stop at 15 characters. A file shorter than the header compares
// unequal and counts as not plain.
bool plain_header(const std::string& path) {
  return file_bytes(path).compare(0, 16, std::string("SQLite format 3\0", 16)) == 0;
}

// Sorted because directory iteration has no defined order; two listings can then be compared
// directly. Every entry counts, so a leftover staging or side file shows up as a difference.
std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A version-4 archive file holding the sample notebook (with `archive_id`) and its two images.
void make_snapshot_archive(const std::string& path, const Password* key, const std::string& archive_id = "archive-1") {
  {
    // The empty file is created and closed before the database connection opens it; SQLite treats
    // a file of length zero as a new, empty database.
    auto created = exclusive_file(path);
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(created->close().ok());
  }
  auto db = connect_key(path, /*read_only=*/false, key);
  ASSERT_TRUE(db.ok()) << db.error().text();
  ASSERT_TRUE(writable(*db).ok());
  // The schema is created as version 1 and then migrated upwards, so the fixture passes through
  // the migration code before it receives content.
  ASSERT_TRUE(create_version1(*db).ok());
  ASSERT_TRUE(migrate(*db).ok());
  // Images and document go in as one transaction, the images first, because the notebook written
  // after them refers to both.
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(insert_blob(*db, first_image().bytes).ok());
  ASSERT_TRUE(insert_blob(*db, second_image().bytes).ok());
  Json document = velmora::testing::sample_notebook(first_image(), second_image());
  // The identity is replaced before the document is serialized, so it is part of the stored text.
  // This is how a test gets an archive that is valid in itself but belongs to another id.
  document["archiveId"] = archive_id;
  const Status written = write_document(*db, canonical_json(document));
  ASSERT_TRUE(written.ok()) << written.error().text();
  ASSERT_TRUE(db->exec("COMMIT").ok());
}

// Uses EXPECT because the ASSERT macros need a function returning void. Read-only is the default;
// tests that save, damage or lock an archive ask for a writable connection.
Connection open_checked(const std::string& path, const Password* key, bool read_only = true) {
  auto db = connect_key(path, read_only, key);
  EXPECT_TRUE(db.ok()) << db.error().text();
  return std::move(db).value();
}

// One round of a test: a null key means an archive without a password. The entry owns its key, and
// the range-for loops keep the vector from `keyings()` alive, so `k.key.get()` stays valid through
// the whole body.
struct Keying {
  const char* name;
  SharedPassword key;
};

std::vector<Keying> keyings() { return {{"plain", nullptr}, {"encrypted", password("segreto di prova")}}; }

TEST(SnapshotMode, CopiesAndProvesPlainAndEncryptedArchives) {
  for (const Keying& k : keyings()) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string source_path = dir.file("quaderno.velmoranotes");
    make_snapshot_archive(source_path, k.key.get());
    // Taken before the source is opened, and compared after both copies: even over a writable
    // connection, copying must not change a byte of the source file.
    const std::string before = sha256_hex(file_bytes(source_path));
    Connection source = open_checked(source_path, k.key.get(), /*read_only=*/false);
    const Verification expected = verify(source).value();
    EXPECT_EQ(expected.assets, 2u);
    EXPECT_EQ(expected.anchors, 3u);

    // With `full` false the copy is proven without its search index, yet it must report the same
    // figures. The full `verify` on the reopened file then shows that the index was copied
    // correctly in that mode too.
    for (const bool full : {true, false}) {
      const std::string copy_path = dir.file(full ? "full.velmoranotes" : "source.velmoranotes");
      auto copied = snapshot_mode(source, copy_path, full, k.key.get());
      ASSERT_TRUE(copied.ok()) << copied.error().text();
      EXPECT_EQ(*copied, expected);
      EXPECT_EQ(plain_header(copy_path), k.key == nullptr);
      Connection reopened = open_checked(copy_path, k.key.get());
      EXPECT_EQ(verify(reopened).value(), expected);
      // WAL mode is recorded in the database file and would survive reopening. Reading "delete"
      // shows that the copy stands alone and does not bring a WAL side file into use when opened.
      EXPECT_EQ(query_text(reopened, "PRAGMA journal_mode").value(), "delete");
    }
    EXPECT_EQ(sha256_hex(file_bytes(source_path)), before);
  }
}

// A copy that meets a full disk or a failing write reports the database's own code, so the
// editor says "disk full" rather than an unknown failure. The online copy's error is not always
// recorded on the destination connection; the code the failing call returned is the truth.
TEST(SnapshotMode, AFailingWriteKeepsItsResultCode) {
  ASSERT_TRUE(fault_vfs::install().ok());
  for (const int code : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
    SCOPED_TRACE(code);
    TempDir dir;
    const std::string source_path = dir.file("quaderno.velmoranotes");
    make_snapshot_archive(source_path, nullptr);
    Connection source = open_checked(source_path, nullptr);
    // Set only now, after the archive was built and opened, so that the first write counted
    // belongs to the copy.
    fault_vfs::set_plan(fault_vfs::Plan{.action = fault_vfs::Plan::Action::kFail, .call = fault_vfs::Call::kWrite,
                                        .nth = 1, .code = code});
    auto copied = snapshot_mode(source, dir.file("copia.velmoranotes"), false, nullptr);
    // Cleared before any assertion: ASSERT_FALSE returns from the test when it fails, and the plan
    // would otherwise still be active for later tests.
    fault_vfs::set_plan({});
    ASSERT_FALSE(copied.ok());
    EXPECT_TRUE(copied.error().is_sqlite()) << copied.error().text();
    // The low byte of an SQLite result code is its primary code. SQLITE_IOERR_WRITE is 778, and
    // 778 & 0xff is 10, SQLITE_IOERR, so any I/O variant matches; SQLITE_FULL is 13 and stays 13.
    EXPECT_EQ(copied.error().code() & 0xff, code & 0xff) << copied.error().text();
  }
}

TEST(SnapshotMode, NeverWritesOverAnExistingFile) {
  TempDir dir;
  const std::string source_path = dir.file("quaderno.velmoranotes");
  make_snapshot_archive(source_path, nullptr);
  const std::string taken = dir.file("taken.velmoranotes");
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the copy is attempted.
  std::ofstream(taken) << "precious";
  Connection source = open_checked(source_path, nullptr);
  auto copied = snapshot_mode(source, taken, true, nullptr);
  ASSERT_FALSE(copied.ok());
  // The cleanup after a failed copy may remove only a file that the copy itself made; this one was
  // there before and has to keep its content.
  EXPECT_EQ(file_bytes(taken), "precious");
}

TEST(SnapshotMode, ABusySourceTimesOutAndKeepsThePartialFile) {
  TempDir dir;
  const std::string source_path = dir.file("quaderno.velmoranotes");
  make_snapshot_archive(source_path, nullptr);
  Connection source = open_checked(source_path, nullptr);
  // Another writer holds the file exclusively for longer than the copy waits.
  Connection other = open_checked(source_path, nullptr, /*read_only=*/false);
  // With a rollback journal an exclusive transaction shuts out readers as well, so the online copy
  // cannot read the source. `source` must be idle here, because a read in progress would make this
  // statement fail instead.
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE; UPDATE archive_meta SET generation=generation+1;").ok());
  const std::string copy_path = dir.file("copy.velmoranotes");
  const auto start = std::chrono::steady_clock::now();
  auto copied = snapshot_mode(source, copy_path, true, nullptr);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().text(), "Timeout copia SQLite; temporaneo conservato");
  // The test really waits out the timeout, so it runs for at least 15 seconds. The steady clock
  // keeps a change of the system time from distorting the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The one failure after which the copy leaves its file in place, as its message says.
  EXPECT_TRUE(std::filesystem::exists(copy_path));
  ASSERT_TRUE(other.exec("ROLLBACK").ok());
}

TEST(WriteBackup, ReplacesItsOwnCopyAndKeepsAForeignOne) {
  TempDir dir;
  const std::string path = dir.file("quaderno.velmoranotes");
  const std::string bak = path + ".bak";
  make_snapshot_archive(path, nullptr);
  Connection source = open_checked(path, nullptr, /*read_only=*/false);

  ASSERT_TRUE(write_backup(source, path, nullptr, "archive-1").ok());
  EXPECT_TRUE(Archive::verified_backup_key(path, std::string("archive-1"), nullptr).ok());
  // Its own copy is replaced without a kept copy.
  ASSERT_TRUE(write_backup(source, path, nullptr, "archive-1").ok());
  EXPECT_THAT(names_in(dir), ::testing::ElementsAre("quaderno.velmoranotes", "quaderno.velmoranotes.bak"));

  // A ".bak" of another archive is kept before it is replaced.
  std::filesystem::remove(bak);
  // The old ".bak" had to be removed first, because the helper creates its file exclusively.
  make_snapshot_archive(bak, nullptr, "archive-other");
  const std::string foreign = sha256_hex(file_bytes(bak));
  ASSERT_TRUE(write_backup(source, path, nullptr, "archive-1").ok());
  EXPECT_TRUE(Archive::verified_backup_key(path, std::string("archive-1"), nullptr).ok());
  std::vector<std::string> kept;
  for (const std::string& name : names_in(dir)) {
    // The full name of the kept file is not predicted, so it is found by its suffix. Exactly one
    // may exist: the two earlier calls replaced their own copy and kept nothing.
    if (name.ends_with(".preserved")) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  // The same digest shows that the foreign file was kept byte for byte, not copied through the
  // database.
  EXPECT_EQ(sha256_hex(file_bytes(dir.file(kept[0]))), foreign);
}

TEST(WriteSnapshot, SavesBehindAVerifiedBackupOfThePreviousState) {
  for (const Keying& k : keyings()) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.file("quaderno.velmoranotes");
    make_snapshot_archive(path, k.key.get());
    Connection db = open_checked(path, k.key.get(), /*read_only=*/false);
    ASSERT_TRUE(writable(db).ok());
    // Document and generation together are what a caller believes to be stored. `write_snapshot`
    // compares both inside its transaction, so they must be read before the change is prepared.
    const std::string before = read_document(db).value();
    const std::int64_t generation = query_int(db, "SELECT generation FROM archive_meta").value().value();

    Json changed = parse_json(before).value();
    changed["blocks"][1]["title"] = "Titolo nuovo";
    // The canonical form lets the text read back after the save be compared as a plain string.
    const std::string after = canonical_json(changed);
    auto saved = write_snapshot(db, path, k.key.get(), "archive-1", before, generation, after);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(*saved, generation + 1);
    EXPECT_EQ(read_document(db).value(), after);
    EXPECT_EQ(query_int(db, "SELECT generation FROM archive_meta").value(), generation + 1);
    EXPECT_TRUE(verify(db).ok());
    // The ".bak" holds the archive as it was before the save.
    Connection bak = open_checked(path + ".bak", k.key.get());
    EXPECT_EQ(read_document(bak).value(), before);
    EXPECT_EQ(query_int(bak, "SELECT generation FROM archive_meta").value(), generation);

    // A save that still believes in the old state is refused and changes nothing.
    changed["blocks"][1]["title"] = "Terzo";
    const std::string stale_text = canonical_json(changed);
    // The archive now holds `after` at `generation + 1`, while this call still names `before` at
    // `generation`, so the comparison inside the transaction has to refuse it.
    auto stale = write_snapshot(db, path, k.key.get(), "archive-1", before, generation, stale_text);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().text(), "Archivio cambiato durante il salvataggio; snapshot in memoria conservato");
    EXPECT_EQ(read_document(db).value(), after);
    EXPECT_EQ(query_int(db, "SELECT generation FROM archive_meta").value(), generation + 1);

    // A refused document rolls the whole transaction back.
    changed["archiveId"] = "archive-2";
    // The expected document and generation are right this time, so the stale check passes and the
    // refusal comes from writing the document, whose id is now "archive-2". That is past the start
    // of the transaction, which is why the next lines look for a rollback.
    auto foreign = write_snapshot(db, path, k.key.get(), "archive-1", after, generation + 1, canonical_json(changed));
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().text(), "Identità archivio differente: scrittura rifiutata");
    EXPECT_EQ(read_document(db).value(), after);
    EXPECT_TRUE(verify(db).ok());
  }
}

TEST(ExportCopy, PublishesAVerifiedCopy) {
  for (const Keying& k : keyings()) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.file("quaderno.velmoranotes");
    make_snapshot_archive(path, k.key.get());
    Connection source = open_checked(path, k.key.get(), /*read_only=*/false);
    // The extension in capitals must pass the path checks too.
    const std::string destination = dir.file("Esportato.VELMORANOTES");
    auto exported = export_copy(source, destination, k.key.get());
    ASSERT_TRUE(exported.ok()) << exported.error().text();
    EXPECT_EQ(*exported, verify(source).value());
    Connection copy = open_checked(destination, k.key.get());
    // Compares the stored text itself; equal verification figures alone would not show a
    // difference in content that they do not cover.
    EXPECT_EQ(query_text(copy, "SELECT raw FROM workspace").value(), query_text(source, "SELECT raw FROM workspace").value());
    // Only the source and the published copy: no staging file is left behind.
    EXPECT_EQ(names_in(dir).size(), 2u);
  }
}

TEST(ExportCopy, RefusesTakenNamesBeforeWritingAnything) {
  // Each round occupies one name at or beside the destination. A leftover "-wal" or "-journal"
  // matters because SQLite could take it for recovery data of the new file with that name.
  for (const char* side : {"", "-wal", ".bak", "-journal"}) {
    SCOPED_TRACE(side);
    TempDir dir;
    const std::string path = dir.file("quaderno.velmoranotes");
    make_snapshot_archive(path, nullptr);
    Connection source = open_checked(path, nullptr, /*read_only=*/false);
    const std::string destination = dir.file("copia.velmoranotes");
    std::ofstream(destination + side) << "x";
    // Listed after the blocking file was made, so an equal listing afterwards shows that not even
    // a staging file was created and left.
    const auto before = names_in(dir);
    auto exported = export_copy(source, destination, nullptr);
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error().text(), "Destinazione esistente: scegli un nuovo nome; nessun file sovrascritto");
    EXPECT_EQ(names_in(dir), before);
  }
}

TEST(History, SnapshotAndRestoreOfABackupFile) {
  for (const Keying& k : keyings()) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.file("quaderno.velmoranotes");
    make_snapshot_archive(path, k.key.get());
    const std::string backup = dir.file("backup.velmoranotes");
    // Takes the path, not a connection, and opens the source itself. The resulting backup is the
    // input of the restores below.
    auto copied = history_snapshot(path, backup, k.key.get(), "archive-1");
    ASSERT_TRUE(copied.ok()) << copied.error().text();

    const std::string restored = dir.file("ripristinato.velmoranotes");
    auto result = restore_history(backup, restored, k.key.get(), "archive-1");
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(*result, *copied);
    EXPECT_EQ(verify(open_checked(restored, k.key.get())).value(), *copied);

    // A backup of another archive is not restored, and nothing is written.
    auto refused = restore_history(backup, dir.file("altro.velmoranotes"), k.key.get(), "archive-2");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Identità del backup diversa dall’archivio di origine");
    EXPECT_FALSE(std::filesystem::exists(dir.file("altro.velmoranotes")));
    // Nor over an existing file.
    auto taken = restore_history(backup, restored, k.key.get(), "archive-1");
    ASSERT_FALSE(taken.ok());
    EXPECT_THAT(taken.error().text(), HasSubstr("nessun file sovrascritto"));
  }
}

// A restore that fails at any write, flush or link leaves the folder as it was (a partial copy of
// a backup that is still intact helps nobody), never a partial archive under the chosen name,
// and succeeds once the fault is gone.
TEST(History, ARestoreFailingAtAnyCallLeavesNothingAndSucceedsAfterwards) {
  ASSERT_TRUE(fault_vfs::install().ok());
  TempDir dir;
  const std::string path = dir.file("quaderno.velmoranotes");
  make_snapshot_archive(path, nullptr);
  const std::string backup = dir.file("backup.velmoranotes");
  auto copied = history_snapshot(path, backup, nullptr, "archive-1");
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  const std::string restored = dir.file("ripristinato.velmoranotes");
  // Listed while the restored file does not exist yet; this is the state that each failed run has
  // to return to.
  const auto before = names_in(dir);

  fs::FaultEnv faults;
  fs::ScopedEnv seam(faults);
  // Of the three callbacks, the first removes the restored file so that a run can start from the
  // listed state, the second restores, and the third judges the outcome.
  const int injected = fs::testing::sweep(
      faults, {fs::Op::kWrite, fs::Op::kSync, fs::Op::kSyncDir, fs::Op::kLink}, {ENOSPC, EIO},
      [&] { std::filesystem::remove(restored); },
      [&]() -> Status {
        auto result = restore_history(backup, restored, nullptr, "archive-1");
        if (!result.ok()) return result.error();
        return {};
      },
      [&](const fs::testing::SweepStep&, const Status& status) {
        // A run may also end in success, and then the published file has to be a complete archive
        // with the figures of the backup.
        if (status.ok()) {
          EXPECT_EQ(verify(open_checked(restored, nullptr)).value(), *copied);
          return;
        }
        EXPECT_EQ(names_in(dir), before);
        // The retry runs in the same folder without any cleaning up, so something left by the
        // failed run that blocks a later restore would show here.
        auto again = restore_history(backup, restored, nullptr, "archive-1");
        EXPECT_TRUE(again.ok()) << again.error().text();
      });
  // Without this check a sweep that never reached a matching call would pass without having tested
  // anything.
  EXPECT_GT(injected, 0);
}

// The disk fills up while a copy is written: every copy removes the partial file it made, so
// attempt after attempt leaves the folder as it was, and the source stays intact.
TEST(FullDisk, FailedCopiesLeaveNoPartialFiles) {
  for (const Keying& k : keyings()) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.file("quaderno.velmoranotes");
    make_snapshot_archive(path, k.key.get());
    // Gives the restore case a valid safety copy to read, and the save case an existing ".bak" of
    // the same archive, which needs no ".preserved" file.
    std::filesystem::copy_file(path, path + ".bak");
    std::ofstream(path + ".lock").flush();  // the restore's lock file, which always stays
    const std::string digest = sha256_hex(file_bytes(path));
    const Password* key = k.key.get();
    // `fails` runs one operation and returns true when it was refused. Export, safety copy and
    // restore write under a staging name first, hence the marker ".tmp"; the other two write
    // straight to the name they are given, so a part of that name is the marker.
    struct Case {
      const char* name;
      const char* marker;  // the name of the file the copy writes
      std::function<bool(const Connection& source)> fails;
    };
    const Case cases[] = {
        {"export", ".tmp",
         [&](const Connection& source) { return !export_copy(source, dir.file("copia.velmoranotes"), key).ok(); }},
        {"safety copy before a save", ".tmp",
         [&](const Connection& source) { return !write_backup(source, path, key, "archive-1").ok(); }},
        {"kept copy", "kept",
         [&](const Connection& source) { return !snapshot_mode(source, dir.file("kept.velmoranotes"), true, key).ok(); }},
        {"backup history copy", "storico",
         [&](const Connection&) {
           // This case and the restore ignore the connection they are handed, because both
           // operations work from the path.
           return !history_snapshot(path, dir.file("storico.velmoranotes"), key, "archive-1").ok();
         }},
        {"restore of the safety copy", ".tmp",
         [&](const Connection&) { return !Archive::restore_backup_key(path, std::string("archive-1"), key).ok(); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto before = names_in(dir);
      // The second attempt would trip over, or add to, anything the first one left behind.
      for (int attempt = 0; attempt < 2; ++attempt) {
        // Opened before the disk limit takes effect. Both objects live for one attempt only, so
        // the limit is lifted again before the listing and the digest are checked.
        const Connection source = open_checked(path, key);
        FullDisk full(c.marker, 16 * 1024);
        EXPECT_TRUE(c.fails(source));
        // Shows that the operation failed because space was refused and not for some unrelated
        // reason.
        EXPECT_GT(full.refusals(), 0);
      }
      EXPECT_EQ(names_in(dir), before);
      EXPECT_EQ(sha256_hex(file_bytes(path)), digest);
    }
    // With room again, the same copy succeeds.
    EXPECT_TRUE(export_copy(open_checked(path, key), dir.file("copia.velmoranotes"), key).ok());
  }
}

// --- Conversion of version-5 archives ---

struct Incremental {
  // The order of the members matters. `path` is built from `dir`, and since members are destroyed
  // in reverse, the archive is closed before its directory object goes away. `archive` stays empty
  // when opening failed, so tests check it before use.
  TempDir dir;
  std::string path = dir.file("quaderno.velmoranotes");
  std::optional<velmora::incremental::OpenedArchive> archive;
};

// A version-5 archive made the way users get one: a version-4 archive upgraded on open.
std::unique_ptr<Incremental> incremental_archive(const Password* key) {
  // Held on the heap, so the directory and the open connection keep their address when the fixture
  // is returned.
  auto made = std::make_unique<Incremental>();
  velmora::incremental::testing::write_snapshot_archive(made->path, velmora::incremental::testing::standard_notebook(),
                                                        key);
  auto opened = velmora::incremental::testing::open_archive(made->path, key);
  EXPECT_TRUE(opened.ok()) << opened.error().text();
  if (opened.ok()) made->archive.emplace(std::move(opened).value());
  return made;
}

TEST(ConvertCopy, PasswordAddedChangedAndRemoved) {
  auto source = incremental_archive(nullptr);
  ASSERT_TRUE(source->archive);
  // Points at the source of the next conversion. Each step converts the result of the step before:
  // plain to the first password, that to the second, and that back to plain.
  const Connection* current = &source->archive->db;
  const Password* current_key = nullptr;
  const Verification expected = verify(*current).value();
  const std::string source_digest = sha256_hex(file_bytes(source->path));

  // Both owners stay in scope for the whole test, because `steps` and `current_key` hold only raw
  // pointers to the keys.
  const SharedPassword first = password("prima password");
  const SharedPassword second = password("seconda password");
  const struct {
    const char* name;
    const Password* key;
  } steps[] = {{"encrypted.velmoranotes", first.get()},
               {"changed.velmoranotes", second.get()},
               {"plain-again.velmoranotes", nullptr}};
  std::vector<Connection> opened;
  // Required, not an optimization: `current` points at an element of this vector, and a
  // reallocation in push_back would leave it dangling. The capacity has to be at least the number
  // of steps, here three.
  opened.reserve(3);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string destination = source->dir.file(step.name);
    const Status converted = convert_copy(*current, verify(*current).value(), destination, step.key);
    ASSERT_TRUE(converted.ok()) << converted.error().text();
    EXPECT_EQ(plain_header(destination), step.key == nullptr);
    opened.push_back(open_checked(destination, step.key, /*read_only=*/false));
    EXPECT_EQ(verify(opened.back()).value(), expected);
    // The version and the application id are header fields, not rows, so comparing table contents
    // would not notice that they were lost.
    EXPECT_EQ(query_int(opened.back(), "PRAGMA user_version").value(), 5);
    EXPECT_EQ(query_int(opened.back(), "PRAGMA application_id").value(), 0x56454c4d);
    // Each query folds a whole table into one string. The inner ORDER BY makes it independent of
    // the order in which rows were inserted, and hex() turns the image bytes into text that can be
    // compared.
    for (const char* sql : {"SELECT group_concat(hash||hex(data)) FROM (SELECT * FROM assets ORDER BY hash)",
                            "SELECT group_concat(id||payload||digest) FROM (SELECT * FROM lesson_documents ORDER BY id)"}) {
      EXPECT_EQ(query_text(opened.back(), sql).value(), query_text(*current, sql).value()) << sql;
    }
    // The previous file still opens with its own key: a conversion never changes its source.
    EXPECT_EQ(verify(*current).value(), expected);
    // The new file must not open with the key of its predecessor. The first step has no earlier
    // key and skips this; the second tries the first password on the changed file, and the third
    // tries the second password on the plain one.
    if (current_key != nullptr) {
      EXPECT_FALSE(connect_key(destination, true, current_key).ok());
    }
    current = &opened.back();
    current_key = step.key;
  }
  // Covers the original file across all three conversions, at the level of bytes.
  EXPECT_EQ(sha256_hex(file_bytes(source->path)), source_digest);
  // No staging file anywhere.
  for (const std::string& name : names_in(source->dir)) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

TEST(ConvertCopy, RefusalsLeaveNoFile) {
  auto source = incremental_archive(nullptr);
  ASSERT_TRUE(source->archive);
  const Connection& db = source->archive->db;
  const Verification actual = verify(db).value();

  const std::string taken = source->dir.file("presa.velmoranotes");
  std::ofstream(taken) << "x";
  Status refused = convert_copy(db, actual, taken, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Scegli una destinazione nuova; originale conservato");
  EXPECT_EQ(file_bytes(taken), "x");

  // A copy that does not verify as the source did is removed, never published.
  Verification wrong = actual;
  // The copy will be correct, but the figures it is measured against are off by one asset. The
  // conversion therefore gets as far as its verification and fails there, with a staging file
  // already written.
  wrong.assets += 1;
  const auto before = names_in(source->dir);
  const std::string destination = source->dir.file("nuovo.velmoranotes");
  refused = convert_copy(db, wrong, destination, password("chiave").get());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Verifica conversione fallita");
  EXPECT_EQ(names_in(source->dir), before);
  // The source is detached from the copy and unchanged.
  EXPECT_EQ(verify(db).value(), actual);
  // An attachment left under this name would keep the new file open on the source's connection,
  // and a later attempt to attach under the same name would fail.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM pragma_database_list WHERE name='converted'").value(), 0);
}

TEST(RebuildSnapshotSearch, RepairsADamagedIndexBehindAKeptCopy) {
  // Each case damages only the index or its stored digest, never the document, which is what a
  // rebuild works from. The message is the one that a full verification must give for that damage.
  const struct {
    const char* name;
    const char* damage;
    const char* message;
  } cases[] = {
      {"stored digest", "UPDATE archive_meta SET search_digest='0'", "Indice FTS danneggiato. Ricostruisci l’indice."},
      {"row text", "UPDATE search_index SET title='altro' WHERE key='bubble:bubble-1'",
       "Indice ricerca non coerente con i documenti. Ricostruisci l’indice."},
      {"missing row", "DELETE FROM search_index WHERE key='lesson:lesson-b'",
       "Indice ricerca non coerente con i documenti. Ricostruisci l’indice."},
  };
  for (const Keying& k : keyings()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ", " + c.name);
      TempDir dir;
      const std::string path = dir.file("quaderno.velmoranotes");
      make_snapshot_archive(path, k.key.get());
      Connection db = open_checked(path, k.key.get(), /*read_only=*/false);
      ASSERT_TRUE(writable(db).ok());
      ASSERT_TRUE(db.exec(c.damage).ok());
      // Confirms first that the damage is detected; otherwise a rebuild that did nothing would
      // pass the check after it.
      auto damaged = verify(db);
      ASSERT_FALSE(damaged.ok());
      EXPECT_EQ(damaged.error().text(), c.message);

      auto kept = rebuild_snapshot_search(db, path, k.key.get());
      ASSERT_TRUE(kept.ok()) << kept.error().text();
      EXPECT_TRUE(verify(db).ok());
      // The copy made before the rebuild holds the archive as it was, damaged index included.
      Connection copy = open_checked(*kept, k.key.get());
      // The check without the index passes while the full one still reports the original damage.
      // Together they show that the copy was taken before the rebuild and that its documents are
      // intact.
      EXPECT_TRUE(verify_source(copy).ok());
      auto copy_check = verify(copy);
      ASSERT_FALSE(copy_check.ok());
      EXPECT_EQ(copy_check.error().text(), c.message);
    }
  }
}

TEST(PlaintextCopies, ListsTheArchiveOnlyWithoutPassword) {
  TempDir dir;
  const std::string path = dir.file("quaderno.velmoranotes");
  // No file exists at `path` yet: the answer follows from the name and the flag alone.
  EXPECT_THAT(plaintext_copies(path, false), ::testing::ElementsAre(path));
  EXPECT_TRUE(plaintext_copies(path, true).empty());
  EXPECT_FALSE(legacy_cleanup_detected(path));
  std::ofstream(path + ".plaintext-cleanup.json") << "{}";
  EXPECT_TRUE(legacy_cleanup_detected(path));
  const std::string rebuild = search_rebuild_path(path);
  EXPECT_TRUE(rebuild.starts_with(path + ".search-rebuild."));
  EXPECT_TRUE(rebuild.ends_with(".velmoranotes"));
  // Two calls for the same archive must give different names, so the copy kept by one rebuild does
  // not stand in the way of the next.
  EXPECT_NE(rebuild, search_rebuild_path(path));
}

}  // namespace
}  // namespace velmora::archive
