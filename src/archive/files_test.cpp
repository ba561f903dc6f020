// Safe file primitives against real files in a fresh temporary directory per test. The lock tests
// use a forked child, because a lock that only works within one process protects nothing.
#include "archive/files.h"
#include "fs/fault_sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

namespace velmora::archive {
namespace {

namespace fs = std::filesystem;

// Runs the archive file primitives against real files in a temporary directory made for each test,
// and compares results, error kinds and exact refusal texts, repeated here as literals so that a
// change of wording shows up. The fixture's helpers use the standard library rather than
// velmora::fs::env(), so they set up and inspect the disk independently of the code under test.
// Lock tests combine attempts from this process with attempts from a forked child. The closing
// tests install a FaultEnv through ScopedEnv before touching the primitives, then fail calls in
// turn or simulate a crash and check which names and bytes remain.
constexpr char kHardLinks[] =
    "L’archivio ha più collegamenti fisici (hard link). Crea una copia indipendente prima di aprirlo o "
    "ripristinarlo; nessun dato modificato.";
constexpr char kAlreadyOpen[] = "L’archivio è già aperto in un’altra istanza. Chiudilo lì e riprova.";
constexpr char kNotFresh[] =
    "Destinazione o suoi dati recuperabili già presenti: scegli un nuovo nome; nessun file sovrascritto";

// Fixture that owns one directory for the length of a test. Its write, read and listing helpers
// bypass the replaceable environment, so faults injected into it hit the primitives and not the
// preparation or the checks.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six trailing X characters in place, so it needs a writable buffer and
    // that exact ending.
    std::string pattern = (fs::temp_directory_path() / "velmora-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Assigned only after success: if mkdtemp fails, the assertion returns first and TearDown is
    // not given a directory name that was never created.
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Removes everything in the test's directory.
  void empty_dir() const {
    // The directory itself stays, so dir_ and paths already built from it remain valid for the
    // next round of a sweep.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }

  static void write(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    // A fatal assertion in a helper returns from the helper only; the calling test records the
    // failure but continues.
    ASSERT_TRUE(out.good()) << file;
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A set makes comparisons independent of directory order. Entries are recorded by name without
  // following them, so a dangling link is listed too.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  std::string dir_;
};

// Runs `body` in a forked child and returns its exit status (the child never returns).
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
  // parent, which would otherwise repeat the test program's own output and clean-up.
  if (pid == 0) ::_exit(body());
  int status = 0;
  // -1 covers a failed fork, a failed wait and a child killed by a signal. It lies outside the
  // LockOutcome values 0 to 2, so a broken child cannot be mistaken for a lock result.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Child exit codes for a lock attempt.
enum LockOutcome { kLocked = 0, kRefusedAsOpen = 1, kOtherError = 2 };

// Tries the lock from a separate process. The child inherits the parent's descriptors, but acquire
// opens the lock file again; flock belongs to the open file description, so the new one conflicts
// with the parent's, and closing it does not release the parent's lock.
int try_lock_in_child(const std::string& archive) {
  return in_child([&] {
    auto lock = ArchiveLock::acquire(archive);
    if (lock.ok()) return kLocked;
    // Only the exact "already open" text counts as a refusal by the holder; any other error gets
    // its own code, so an unrelated failure cannot satisfy a test expecting contention.
    return lock.error().text() == kAlreadyOpen ? kRefusedAsOpen : kOtherError;
  });
}

TEST(ValidatePathTest, ChecksEncodingThenExtensionThenAbsoluteness) {
  // An empty expected text marks a path that must be accepted.
  const std::string ok;
  const std::string not_utf8 = "Percorso non UTF-8 non supportato; scegli un altro nome";
  const std::string extension = "Scegli un file con estensione .velmoranotes";
  const std::string relative = "Percorso archivio assoluto richiesto";
  // The extension rows pin down which dot counts. "Quaderno.velmoranotes." has its last dot at the
  // end, leaving an empty extension, and in "dir.velmoranotes/Quaderno" the dot belongs to the
  // folder, which file_name cuts off before the extension is looked for.
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/home/u/Quaderno.velmoranotes", ok},
      {"/home/u/Quaderno.VELMORANOTES", ok},
      {"/home/u/Quaderno.VelmoraNotes", ok},
      {"/home/u/Città è.velmoranotes", ok},
      {"/home/u/a.b.velmoranotes", ok},
      {"/home/u/Quaderno.velmoranotes.tmp", extension},
      {"/home/u/Quaderno", extension},
      {"/home/u/.velmoranotes", extension},  // a hidden name, not an extension
      {"/home/u/Quaderno.velmoranote", extension},
      {"/home/u/dir.velmoranotes/Quaderno", extension},
      {"/home/u/Quaderno.velmoranotes.", extension},
      {"Quaderno.velmoranotes", relative},
      {"./u/Quaderno.velmoranotes", relative},
      {"/home/u/\xff.velmoranotes", not_utf8},
      {"/home/u/\xc0\xaf.velmoranotes", not_utf8},      // overlong "/"
      {"/home/u/\xed\xa0\x80.velmoranotes", not_utf8},  // a lone surrogate
      {"/home/u/\xe2\x82.velmoranotes", not_utf8},      // cut short
      {"rel/\xff.txt", not_utf8},                        // encoding is checked first
      {"rel.txt", extension},                            // then the extension, then absoluteness
  };
  for (const auto& c : cases) {
    const Status status = validate_path(c.path);
    if (c.expected.empty()) {
      // The streamed operands are evaluated only if the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(status.ok()) << c.path << ": " << status.error().text();
    } else {
      ASSERT_FALSE(status.ok()) << c.path;
      EXPECT_TRUE(status.error().is_message()) << c.path;
      EXPECT_EQ(status.error().text(), c.expected) << c.path;
    }
  }
}

TEST(NamesTest, SiblingAppendsAndStagingNamesAreUnique) {
  EXPECT_EQ(sibling("/a/b.velmoranotes", ".lock"), "/a/b.velmoranotes.lock");
  // The empty suffix matters: fresh_destination uses it to check the destination itself in the
  // same loop as the side files.
  EXPECT_EQ(sibling("/a/b.velmoranotes", ""), "/a/b.velmoranotes");
  const std::string first = stage_path("/a/b.velmoranotes");
  const std::string second = stage_path("/a/b.velmoranotes");
  EXPECT_NE(first, second);
  for (const auto& staged : {first, second}) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(staged.rfind("/a/b.velmoranotes.", 0), 0u) << staged;
    EXPECT_TRUE(staged.ends_with(".tmp")) << staged;
  }
}

TEST_F(FilesTest, RegularRefusesEverythingButARegularFile) {
  write(path("file"), "x");
  fs::create_directory(path("dir"));
  // The link points at a valid regular file, so a check that followed links would accept it; only
  // lstat makes this case fail.
  fs::create_symlink(path("file"), path("link"));
  ::mkfifo(path("fifo").c_str(), 0600);

  EXPECT_TRUE(regular(path("file")).ok());
  for (const char* name : {"dir", "link", "fifo"}) {
    const Status status = regular(path(name));
    ASSERT_FALSE(status.ok()) << name;
    EXPECT_EQ(status.error().text(), "Percorso non regolare: originale conservato") << name;
  }
  // A missing file is a system error carrying errno, not the "not regular" message, so callers can
  // tell absence from the wrong kind of entry.
  const Status missing = regular(path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io());
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_NE(missing.error().text().find(path("missing")), std::string::npos);
}

TEST_F(FilesTest, FreshDestinationRefusesTheTargetOrAnyRecoverableSideFile) {
  const std::string target = path("Nuovo.velmoranotes");
  EXPECT_TRUE(fresh_destination(target).ok());
  // Each side file is created alone and removed before the next round, so every suffix has to
  // cause the refusal by itself. The files are empty: existence is enough, whatever the size.
  for (const char* suffix : {"", ".bak", "-journal", "-wal", "-shm", ".plaintext-cleanup.json"}) {
    const std::string side = target + suffix;
    write(side, "");
    const Status status = fresh_destination(target);
    ASSERT_FALSE(status.ok()) << suffix;
    EXPECT_EQ(status.error().text(), kNotFresh) << suffix;
    fs::remove(side);
  }
  // A dangling link still holds the name.
  fs::create_symlink(path("nowhere"), target + "-wal");
  EXPECT_FALSE(fresh_destination(target).ok());
  // Other side names do not count.
  fs::remove(target + "-wal");
  // The lock file is never deleted by ArchiveLock, so it must not block a name. A bare ".tmp" is
  // not among the suffixes checked either.
  write(target + ".lock", "");
  write(target + ".tmp", "");
  EXPECT_TRUE(fresh_destination(target).ok());
}

TEST_F(FilesTest, FreshDestinationReportsOtherFailuresAsIo) {
  write(path("plain"), "");
  // "plain" is a file, so nothing can be looked up beneath it: ENOTDIR, not "missing".
  const Status status = fresh_destination(path("plain/Nuovo.velmoranotes"));
  // Only ENOENT counts as "free". Any other lstat error ends the loop at once, here on the first
  // candidate, because it does not prove that the name is unused.
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is_io());
  EXPECT_EQ(status.error().code(), ENOTDIR);
}

TEST_F(FilesTest, ExclusiveFileCreatesOwnerOnlyAndRefusesAnyExistingEntry) {
  auto created = exclusive_file(path("new"));
  ASSERT_TRUE(created.ok()) << created.error().text();
  ASSERT_TRUE(write_all(created->get(), "payload").ok());
  ASSERT_TRUE(created->close().ok());
  EXPECT_EQ(read(path("new")), "payload");
  struct stat info {};
  ASSERT_EQ(::stat(path("new").c_str(), &info), 0);
  // The mask 07777 drops the file-type bits and keeps the permission and special bits. A umask
  // such as 022 or 077 clears nothing from 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  write(path("existing"), "keep me");
  fs::create_symlink(path("target-of-dangling"), path("dangling"));
  // "new" is the file created above, so the second creation under the same name must fail just as
  // it does for an older file or a dangling link.
  for (const char* name : {"existing", "dangling", "new"}) {
    auto again = exclusive_file(path(name));
    ASSERT_FALSE(again.ok()) << name;
    EXPECT_TRUE(again.error().is_io()) << name;
    EXPECT_EQ(again.error().code(), EEXIST) << name;
  }
  EXPECT_EQ(read(path("existing")), "keep me");
  EXPECT_EQ(read(path("new")), "payload");
  // symlink_status does not follow links, so this shows that no entry of any kind appeared where
  // the dangling link points.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("target-of-dangling"))));
}

TEST_F(FilesTest, PlainStoreVariantsUseTheirOwnMessageForm) {
  auto created = store_exclusive_file(path("workspace.json"));
  ASSERT_TRUE(created.ok()) << created.error().text();
  ASSERT_TRUE(write_all(created->get(), "{}").ok());
  ASSERT_TRUE(created->close().ok());
  struct stat info {};
  ASSERT_EQ(::stat(path("workspace.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(store_sync_dir(dir_).ok());

  auto again = store_exclusive_file(path("workspace.json"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is_io());
  EXPECT_EQ(again.error().code(), EEXIST);
  // "File exists" is the system's own text for EEXIST, inserted between the operation and the
  // fixed closing sentence by store_error.
  EXPECT_EQ(again.error().text(), "Creazione file: File exists. I file recuperabili sono conservati.");
  EXPECT_EQ(read(path("workspace.json")), "{}");

  const Status missing = store_sync_dir(path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_EQ(missing.error().text(),
            "Sincronizzazione directory (la sostituzione può essere già avvenuta): No such file or directory. I file "
            "recuperabili sono conservati.");
}

TEST_F(FilesTest, SyncFileAndDirectory) {
  write(path("file"), "x");
  EXPECT_TRUE(sync_file(path("file")).ok());
  EXPECT_TRUE(sync_dir(dir_).ok());

  const Status missing = sync_file(path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io());
  EXPECT_EQ(missing.error().code(), ENOENT);
  // O_DIRECTORY makes the open itself fail on a regular file, so a file passed by mistake is not
  // flushed as if it were a directory.
  const Status not_dir = sync_dir(path("file"));
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().code(), ENOTDIR);
}

TEST_F(FilesTest, PublishMovesTheStagedFileUnderTheFinalName) {
  const std::string final_path = path("Quaderno.velmoranotes");
  const std::string staging = stage_path(final_path);
  write(staging, "complete archive");

  ASSERT_TRUE(publish(staging, final_path).ok());
  EXPECT_EQ(read(final_path), "complete archive");
  EXPECT_FALSE(fs::exists(staging));
  // The full listing is compared because publication works by adding a second link: the staging
  // name must be gone and nothing else may be left.
  EXPECT_EQ(listing(), std::set<std::string>{"Quaderno.velmoranotes"});
}

TEST_F(FilesTest, PublishNeverReplacesAnExistingName) {
  const std::string final_path = path("Quaderno.velmoranotes");
  const std::string staging = stage_path(final_path);
  write(final_path, "the user's archive");
  write(staging, "new content");

  const Status status = publish(staging, final_path);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is_io());
  // The failure comes from link itself, before publish can reach its take-back step. That order
  // matters: take-back unlinks the final name, which here belongs to the user's file.
  EXPECT_EQ(status.error().code(), EEXIST);
  EXPECT_EQ(read(final_path), "the user's archive");
  EXPECT_EQ(read(staging), "new content");

  // Not through a dangling link either: nothing appears at the link's target.
  const std::string linked = path("linked.velmoranotes");
  fs::create_symlink(path("elsewhere"), linked);
  EXPECT_FALSE(publish(staging, linked).ok());
  EXPECT_FALSE(fs::exists(path("elsewhere")));
  EXPECT_EQ(read(staging), "new content");
}

TEST_F(FilesTest, PublishWithoutParentDirectory) {
  const std::string staging = path("staged.tmp");
  write(staging, "x");
  // The root has no parent directory to flush, so publish returns before it links anything and the
  // staged file is untouched.
  const Status status = publish(staging, "/");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "Directory assente");
  EXPECT_EQ(read(staging), "x");
}

TEST_F(FilesTest, PreserveKeepsAByteIdenticalCopyBesideTheFile) {
  const std::string original = path("Quaderno.velmoranotes");
  // The SQLite header text with its terminating NUL gives the data a zero byte early on, so a copy
  // that treated the buffer as a C string would stop after 15 bytes.
  std::string bytes = "SQLite format 3";
  bytes.push_back('\0');
  // With the 16 header bytes the file has 200,016 bytes. The copy buffer holds 65,536, so three
  // full buffers leave 3,408 bytes for a shorter last one.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 31));  // several copy buffers
  write(original, bytes);

  auto kept = preserve(original);
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  ASSERT_TRUE(kept->has_value());
  const std::string& copy = **kept;
  EXPECT_EQ(copy.rfind(original + ".", 0), 0u) << copy;
  EXPECT_TRUE(copy.ends_with(".preserved")) << copy;
  EXPECT_EQ(read(copy), bytes);
  EXPECT_EQ(read(original), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Different inodes prove that the copy is independent; a hard link would have equal bytes too,
  // but would change along with the original.
  EXPECT_FALSE(identity(copy)->same_file(*identity(original)));

  // A second call keeps a second copy; nothing is overwritten.
  auto second = preserve(original);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(**second, copy);
  EXPECT_EQ(listing().size(), 3u);
}

TEST_F(FilesTest, PreserveOfAMissingFileReturnsNothingAndCreatesNothing) {
  // Absence is a success with an empty optional, so a caller can preserve a file that may not
  // exist without handling an error.
  auto kept = preserve(path("missing.velmoranotes"));
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_FALSE(kept->has_value());
  EXPECT_TRUE(listing().empty());
}

TEST_F(FilesTest, PreserveRefusesWhatIsNotARegularFile) {
  write(path("real"), "secret");
  fs::create_symlink(path("real"), path("link.velmoranotes"));
  fs::create_directory(path("dir.velmoranotes"));
  for (const char* name : {"link.velmoranotes", "dir.velmoranotes"}) {
    auto kept = preserve(path(name));
    ASSERT_FALSE(kept.ok()) << name;
    EXPECT_EQ(kept.error().text(), "Percorso non regolare: originale conservato") << name;
  }
  // The kind of entry is checked before the kept copy is created, so a refusal leaves no new name
  // behind.
  EXPECT_EQ(listing(), (std::set<std::string>{"real", "link.velmoranotes", "dir.velmoranotes"}));
}

TEST_F(FilesTest, IdentityNamesTheFileAndRefusesSymbolicLinks) {
  write(path("a"), "x");
  auto first = identity(path("a"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->links, 1);
  EXPECT_TRUE(first->same_file(*identity(path("a"))));

  // A file put in place by rename is a different file, though the name and bytes are the same.
  write(path("b"), "x");
  // Both files exist at the moment of the rename, so their inodes must differ. `first` still holds
  // the identity taken before the name "a" passed to the other file.
  fs::rename(path("b"), path("a"));
  EXPECT_FALSE(first->same_file(*identity(path("a"))));

  fs::create_symlink(path("a"), path("link"));
  auto linked = identity(path("link"));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().text(), "Collegamento simbolico non consentito");

  auto missing = identity(path("missing"));
  ASSERT_FALSE(missing.ok());
  // identity passes the ENOENT on unchanged; check_archive_links relies on that code to let a
  // missing archive pass.
  EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST_F(FilesTest, CheckArchiveLinksRefusesASecondHardLink) {
  const std::string archive = path("Quaderno.velmoranotes");
  EXPECT_TRUE(check_archive_links(archive).ok());  // missing passes
  write(archive, "x");
  EXPECT_TRUE(check_archive_links(archive).ok());

  ASSERT_EQ(::link(archive.c_str(), path("other-name").c_str()), 0);
  // The link count belongs to the inode, so both names report 2 and neither can be opened as the
  // "real" one.
  for (const std::string& name : {archive, path("other-name")}) {
    const Status status = check_archive_links(name);
    ASSERT_FALSE(status.ok()) << name;
    EXPECT_EQ(status.error().text(), kHardLinks);
  }
  fs::remove(path("other-name"));
  EXPECT_TRUE(check_archive_links(archive).ok());

  fs::create_symlink(archive, path("link.velmoranotes"));
  // The count is back to 1 here, so this refusal comes from the symbolic-link check in identity
  // and not from the hard-link rule.
  const Status through_link = check_archive_links(path("link.velmoranotes"));
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().text(), "Collegamento simbolico non consentito");
}

TEST_F(FilesTest, ArchiveLockKeepsAnotherProcessOutUntilReleased) {
  const std::string archive = path("Quaderno.velmoranotes");
  write(archive, "x");
  {
    auto lock = ArchiveLock::acquire(archive);
    ASSERT_TRUE(lock.ok()) << lock.error().text();
    EXPECT_EQ(lock->lock_path(), archive + ".lock");
    EXPECT_EQ(try_lock_in_child(archive), kRefusedAsOpen);

    // A moved lock is still held.
    ArchiveLock moved = std::move(lock).value();
    // The move hands the descriptor over. If the moved-from object still closed it, or the move
    // reopened the file, the child could get the lock.
    EXPECT_EQ(try_lock_in_child(archive), kRefusedAsOpen);
  }
  // Leaving the block destroyed the last owner of the descriptor, and closing it releases the
  // flock; the lock file itself stays on disk.
  EXPECT_EQ(try_lock_in_child(archive), kLocked);
  EXPECT_TRUE(fs::is_regular_file(archive + ".lock"));
}

TEST_F(FilesTest, ArchiveLockIsExclusiveWithinTheProcessToo) {
  const std::string archive = path("Quaderno.velmoranotes");
  // The archive does not exist, yet locking succeeds: a missing archive has no links to check, so
  // the lock can be taken before the archive is created.
  auto first = ArchiveLock::acquire(archive);
  ASSERT_TRUE(first.ok());
  // flock conflicts between two separate opens even in one process. POSIX record locks belong to
  // the process and would let this second attempt through.
  auto second = ArchiveLock::acquire(archive);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is_message());
  EXPECT_EQ(second.error().text(), kAlreadyOpen);
}

TEST_F(FilesTest, ArchiveLockLeavesAnExistingLockFileIntact) {
  const std::string archive = path("Quaderno.velmoranotes");
  write(archive + ".lock", "left by an earlier run");
  {
    auto lock = ArchiveLock::acquire(archive);
    ASSERT_TRUE(lock.ok()) << lock.error().text();
  }
  // Opening without O_TRUNC is what keeps this text; the lock depends on the open file and not on
  // its content.
  EXPECT_EQ(read(archive + ".lock"), "left by an earlier run");
}

TEST_F(FilesTest, ArchiveLockRefusesALockPathThatIsNotARegularFile) {
  const std::string archive = path("Quaderno.velmoranotes");
  // Each case prepares the lock path differently, so the preparation is stored as a callable and
  // run just before the attempt.
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"directory", [&] { fs::create_directory(archive + ".lock"); }},
      {"link to a file", [&] { write(path("elsewhere"), "");  fs::create_symlink(path("elsewhere"), archive + ".lock"); }},
      {"dangling link", [&] { fs::create_symlink(path("nowhere"), archive + ".lock"); }},
  };
  for (const auto& c : cases) {
    c.make();
    auto lock = ArchiveLock::acquire(archive);
    ASSERT_FALSE(lock.ok()) << c.what;
    EXPECT_EQ(lock.error().text(), "Lock archivio non regolare") << c.what;
    // remove acts on the link itself and not its target, which frees the lock path for the next
    // case.
    fs::remove(archive + ".lock");
  }
  // Opening with O_CREAT through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(path("nowhere")));
}

TEST_F(FilesTest, ArchiveLockRefusesAHardLinkedArchiveAndReleasesTheLock) {
  const std::string archive = path("Quaderno.velmoranotes");
  write(archive, "x");
  ASSERT_EQ(::link(archive.c_str(), path("copy.velmoranotes").c_str()), 0);

  // The flock is taken before the links are checked, so this refusal happens while the lock is
  // held; returning the error destroys the descriptor and with it the lock.
  auto lock = ArchiveLock::acquire(archive);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().text(), kHardLinks);
  // The refused attempt holds nothing: once the second name is gone another process can lock.
  fs::remove(path("copy.velmoranotes"));
  EXPECT_EQ(try_lock_in_child(archive), kLocked);
}

// A crash between the link and the unlink of a publication leaves the archive under its own
// staging name too. Only that second name, beside the archive and the same file, is taken away.
TEST_F(FilesTest, ArchiveLockRemovesOnlyTheStagingNameACrashedPublicationLeft) {
  // One arrangement of names around the archive. `link` receives the archive path as an argument
  // because each case runs in a new directory.
  struct Case {
    std::string name;
    std::function<void(const std::string& archive)> link;
    bool opens;
    std::set<std::string> left;  // besides the archive and its lock file
  };
  // Between the prefix "Quaderno.velmoranotes." and ".tmp" stand three decimal groups joined by
  // "-", the form that unique_text accepts.
  const std::string staging = "Quaderno.velmoranotes.4242-1765800000000000000-3.tmp";
  // Returns a function that links the archive under `name`. The name is copied because the
  // function runs later, and path() is evaluated at that time, so it uses the directory of the
  // current case.
  const auto link_as = [&](const std::string& name) {
    return [this, name](const std::string& archive) { ASSERT_EQ(::link(archive.c_str(), path(name).c_str()), 0); };
  };
  // Each refused case breaks one condition of release_staging_link: the archive's own prefix, the
  // three-number text, the same folder, or the same inode. With a third link the count is 3
  // instead of 2, so the function returns before listing the folder and even the genuine staging
  // name stays.
  const Case cases[] = {
      {"own staging name", link_as(staging), true, {}},
      {"another name", link_as("copia.velmoranotes"), false, {"copia.velmoranotes"}},
      {"staging name of another archive", link_as("Altro.velmoranotes.4242-17-3.tmp"), false,
       {"Altro.velmoranotes.4242-17-3.tmp"}},
      {"not a unique text", link_as("Quaderno.velmoranotes.copia.tmp"), false, {"Quaderno.velmoranotes.copia.tmp"}},
      {"staging name in another folder",
       [this, staging](const std::string& archive) {
         fs::create_directory(path("altrove"));
         ASSERT_EQ(::link(archive.c_str(), path("altrove/" + staging).c_str()), 0);
       },
       false, {"altrove"}},
      {"a same-named file that is another file",
       [this, staging](const std::string& archive) {
         write(path(staging), "x");
         ASSERT_EQ(::link(archive.c_str(), path("copia.velmoranotes").c_str()), 0);
       },
       false, {staging, "copia.velmoranotes"}},
      {"staging name and a third link",
       [&](const std::string& archive) {
         link_as(staging)(archive);
         link_as("copia.velmoranotes")(archive);
       },
       false, {staging, "copia.velmoranotes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling the fixture's hooks by hand gives each case an empty directory. It changes dir_, so
    // the archive path has to be built afterwards.
    TearDown();
    SetUp();
    const std::string archive = path("Quaderno.velmoranotes");
    write(archive, "archivio");
    c.link(archive);
    {
      auto lock = ArchiveLock::acquire(archive);
      EXPECT_EQ(lock.ok(), c.opens) << (lock.ok() ? "" : lock.error().text());
      if (!lock.ok()) {
        EXPECT_EQ(lock.error().text(), kHardLinks);
      }
    }
    std::set<std::string> expected = c.left;
    // The lock file is expected in refused cases too, because it is created before the links are
    // examined.
    expected.insert({"Quaderno.velmoranotes", "Quaderno.velmoranotes.lock"});
    EXPECT_EQ(listing(), expected);
    EXPECT_EQ(read(archive), "archivio");
    if (c.opens) {
      EXPECT_EQ(identity(archive)->links, 1);
    }
  }
}


// --- Every call failing in turn ---------------------------------------------------------------

using velmora::fs::FaultEnv;
using velmora::fs::Op;
using velmora::fs::ScopedEnv;
using velmora::fs::testing::SweepStep;
using velmora::fs::testing::sweep;

// The operations that preserve and publish can reach. Locking and listing are left out because
// only ArchiveLock::acquire uses them.
constexpr std::initializer_list<Op> kEveryOp = {Op::kOpen, Op::kRead,    Op::kWrite,  Op::kSync,
                                                Op::kSyncDir, Op::kLink, Op::kUnlink, Op::kStat};

TEST_F(FilesTest, PreserveUnderEveryFailingCallKeepsTheOriginalAndLeavesNoPartialCopy) {
  const std::string original = path("Quaderno.velmoranotes");
  // 150,000 bytes fill two buffers of 65,536 and leave 18,928 for a third, so a failure can strike
  // in the middle of the copy as well as at its ends.
  std::string bytes(150000, 'a');  // three copy buffers
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  FaultEnv env;
  // Declared after env and therefore destroyed before it, so the replacement does not outlast the
  // object it refers to.
  ScopedEnv scoped(env);
  // The three callables rebuild the starting state, run the operation, and judge the outcome.
  // Rebuilding each time keeps the leftovers of one failure from affecting the next.
  const int injected = sweep(
      env, kEveryOp, {ENOSPC, EIO},
      [&] {
        empty_dir();
        write(original, bytes);
      },
      [&]() -> Status { return preserve(original).ok() ? ok_status() : Error::message("failed"); },
      [&](const SweepStep& step, const Status& status) {
        EXPECT_EQ(read(original), bytes);
        if (status.ok()) {
          // Only a call whose failure does not matter may have failed: the copy is whole.
          ASSERT_EQ(listing().size(), 2u);
          for (const auto& name : listing()) EXPECT_EQ(read(path(name)), bytes) << name;
        } else {
          EXPECT_TRUE(step.injected);
          // Once the copy has been created, a failure makes preserve unlink it, so only the
          // original may be listed whichever step went wrong.
          EXPECT_EQ(listing(), std::set<std::string>{"Quaderno.velmoranotes"});
        }
      });
  // Guards against a sweep that injects almost nothing and so proves nothing. With full reads, one
  // run makes two lstat calls, two opens, four reads (the last finds the end) and three writes
  // before any flush.
  EXPECT_GT(injected, 8);
  auto kept = preserve(original);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(read(**kept), bytes);
}

TEST_F(FilesTest, PreserveReportsTheErrorOfTheFailingCall) {
  const std::string original = path("Quaderno.velmoranotes");
  write(original, "bytes");
  FaultEnv env;
  ScopedEnv scoped(env);
  env.fail(Op::kWrite, 1, ENOSPC);
  auto full = preserve(original);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is_io());
  EXPECT_EQ(full.error().code(), ENOSPC);
  // The write fault is used up by now, so this attempt gets past the copy and fails at the flush;
  // EIO instead of ENOSPC shows which step was reported.
  env.fail(Op::kSync, 1, EIO);
  auto failed_flush = preserve(original);
  ASSERT_FALSE(failed_flush.ok());
  EXPECT_EQ(failed_flush.error().code(), EIO);
  EXPECT_EQ(listing(), std::set<std::string>{"Quaderno.velmoranotes"});
}

TEST_F(FilesTest, PublishUnderEveryFailingCallLeavesTheFileUnderExactlyOneNameOrNoneNew) {
  const std::string final_path = path("Quaderno.velmoranotes");
  // Kept outside the callables because every round builds a new staging name that both the
  // operation and the check must see.
  std::string staging;
  FaultEnv env;
  ScopedEnv scoped(env);
  const int injected = sweep(
      env, kEveryOp, {ENOSPC, EIO},
      [&] {
        empty_dir();
        staging = stage_path(final_path);
        write(staging, "complete archive");
      },
      [&] { return publish(staging, final_path); },
      [&](const SweepStep&, const Status& status) {
        // Success is possible even with an injected fault: the last directory flush concerns only
        // the removal of the staging name, and its failure is ignored.
        if (status.ok()) {
          EXPECT_EQ(listing(), std::set<std::string>{"Quaderno.velmoranotes"});
          EXPECT_EQ(read(final_path), "complete archive");
        } else {
          // Not published: the final name stays free and the staged file is the caller's to drop.
          EXPECT_TRUE(status.error().is_io());
          // A failure after the link goes through the take-back step, which unlinks the final
          // name, so the staged file is again the only entry.
          EXPECT_EQ(listing(), std::set<std::string>{fs::path(staging).filename().string()});
          EXPECT_EQ(read(staging), "complete archive");
        }
      });
  EXPECT_GT(injected, 3);
}

TEST_F(FilesTest, APublicationIsDurableOnlyOnceItsDirectoryIsFlushed) {
  const std::string final_path = path("Quaderno.velmoranotes");
  const std::string staging = stage_path(final_path);
  FaultEnv env;
  ScopedEnv scoped(env);
  {
    // Written through the primitives and not the fixture's write(), so that the bytes pass through
    // the environment whose crash is simulated. The block closes the descriptor before sync_file
    // opens the file again by name.
    auto fd = exclusive_file(staging);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(write_all(fd->get(), "complete archive").ok());
  }
  ASSERT_TRUE(sync_file(staging).ok());
  ASSERT_TRUE(publish(staging, final_path).ok());
  // Both flushes are needed for the next check: sync_file makes the bytes durable, and the
  // directory flush in publish makes the final name durable.
  ASSERT_TRUE(env.crash().ok());
  EXPECT_EQ(read(final_path), "complete archive");

  // Without the flush of the file, a power cut right after publishing leaves an empty archive:
  // this is why every writer flushes the staged file before publish().
  const std::string second = path("Secondo.velmoranotes");
  const std::string second_staging = stage_path(second);
  {
    auto fd = exclusive_file(second_staging);
    ASSERT_TRUE(write_all(fd->get(), "unflushed").ok());
  }
  ASSERT_TRUE(publish(second_staging, second).ok());
  ASSERT_TRUE(env.crash().ok());
  EXPECT_EQ(read(second), "");
}

TEST_F(FilesTest, ArchiveLockUnderEveryFailingCallRefusesWithACodedErrorAndLeavesTheArchive) {
  const std::string archive = path("Quaderno.velmoranotes");
  FaultEnv env;
  ScopedEnv scoped(env);
  // This list adds locking and listing, which acquire uses, and drops reading, writing and
  // linking, which it does not.
  const int injected = sweep(
      env, {Op::kOpen, Op::kStat, Op::kLock, Op::kList, Op::kUnlink, Op::kSyncDir}, {EIO},
      [&] {
        empty_dir();
        write(archive, "archivio");
        // What a crash inside publish() leaves: the archive's own staging name beside it.
        ASSERT_EQ(::link(archive.c_str(), stage_path(archive).c_str()), 0);
      },
      [&]() -> Status {
        // The lock lives only inside this callable, so it is released before the check and before
        // the next round locks again.
        auto lock = ArchiveLock::acquire(archive);
        if (!lock.ok()) return std::move(lock).error();
        return ok_status();
      },
      [&](const SweepStep&, const Status& status) {
        EXPECT_EQ(read(archive), "archivio");
        // The reported error need not be the injected one. If listing the folder fails,
        // release_staging_link gives up without an error, both links remain, and
        // check_archive_links then refuses with the hard-link message.
        if (!status.ok()) {
          EXPECT_FALSE(status.error().text().empty());
        }
      });
  EXPECT_GT(injected, 4);
}

}  // namespace
}  // namespace velmora::archive
