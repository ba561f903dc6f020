// Asset files and the plain store's two copies, against real files in a fresh temporary directory:
// capped reads, verified writes that keep damaged files, the fallback to the second copy, and the
// workspace check of catalog lengths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "archive/files.h"
#include "assets/assets.h"
#include "assets/test_images.h"
#include "fs/fault_sweep.h"

namespace velmora::assets {
namespace {

namespace fs = std::filesystem;

// Exercises the asset functions on real files, with a fresh temporary root for each test that is
// removed afterwards. The tests share one small PNG; most import it, damage or replace files
// directly on disk, and then check both the returned result and what remains in the folders. The
// helpers write and read files without going through the code under test, so its results are
// judged independently. One test repeats the import under injected file errors and calls SetUp and
// TearDown itself, so the root path changes while that test runs.
class AssetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-assets-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the root is
    // taken from that buffer afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a cleanup problem cannot end the test
    // run.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // ASSERT in a helper leaves only the helper: the test is marked as failed but carries on.
    ASSERT_TRUE(out.good()) << path;
  }
  // A missing file reads as an empty string, so comparing it with the image fails instead of
  // stopping the test.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names in `dir` other than `except`.
  static std::vector<std::string> others(const std::string& dir, const std::string& except) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename() != except) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // A catalogued notebook whose bubble shows `hash`, listed with `byte_length`.
  static std::string notebook(const std::string& hash, const Json& byte_length) {
    // `byte_length` is passed as Json so that tests can store a wrong type as well as a wrong
    // number.
    Json image = {{"type", "managedImage"}, {"attrs", {{"assetId", hash}, {"width", 200}}}};
    // Braces holding [string, value] pairs build an object; {image} holds no such pair and stays
    // an array with one node.
    Json document = {{"bubbles", {{"b1", {{"content", {{"type", "doc"}, {"content", {image}}}}}}}},
                     {"assets", {{hash, {{"id", hash}, {"byteLength", byte_length}}}}}};
    return document.dump();
  }

  std::string root_;
  const std::string png_ = test_images::Png().size(3, 2).bytes();
};

TEST_F(AssetStoreTest, ImportWritesTwoIdenticalCopiesAndIsIdempotent) {
  AssetStore store(root_);
  auto meta = store.import(png_);
  ASSERT_TRUE(meta.ok()) << meta.error().text();
  EXPECT_EQ(meta->id, digest(png_));
  EXPECT_EQ(meta->width, 3u);
  EXPECT_EQ(slurp(store.primary_path(meta->id)), png_);
  EXPECT_EQ(slurp(store.backup_path(meta->id)), png_);
  EXPECT_EQ(store.primary_path(meta->id), root_ + "/assets/" + meta->id);
  EXPECT_EQ(store.backup_path(meta->id), root_ + "/assets-backup/" + meta->id);
  struct stat info {};
  ASSERT_EQ(::stat(store.primary_path(meta->id).c_str(), &info), 0);
  // The mode is that of the temporary, since the rename carries it over to the final name.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Identities are taken before the second import. A rewrite would rename a new file into place
  // and change them even though the bytes stayed equal.
  const auto primary = archive::identity(store.primary_path(meta->id));
  const auto backup = archive::identity(store.backup_path(meta->id));
  auto again = store.import(png_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *meta);
  // Nothing was written the second time: same files, nothing beside them.
  EXPECT_TRUE(archive::identity(store.primary_path(meta->id))->same_file(*primary));
  EXPECT_TRUE(archive::identity(store.backup_path(meta->id))->same_file(*backup));
  // An empty list shows that neither a temporary nor a preserved copy was left behind.
  EXPECT_TRUE(others(root_ + "/assets", meta->id).empty());
  EXPECT_TRUE(others(root_ + "/assets-backup", meta->id).empty());
}

TEST_F(AssetStoreTest, ImportRefusesAnInvalidImageBeforeTouchingTheDisk) {
  AssetStore store(root_);
  // The text begins like a GIF, which inspection refuses. Since import inspects before it creates
  // folders, the root must still be empty.
  auto meta = store.import("GIF89a not wanted");
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().text(), "Formato non supportato: usa PNG o JPEG");
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(AssetStoreTest, ImportReportsAnAssetDirectoryItCannotCreate) {
  // With a plain file under the folder's name, mkdir reports that the name exists and the
  // following stat shows it is no directory.
  write(root_ + "/assets-backup", "a file where the directory belongs");
  auto meta = AssetStore(root_).import(png_);
  ASSERT_FALSE(meta.ok());
  // rfind with position 0 is a "starts with" test; the rest of the message is the system's own
  // text.
  EXPECT_EQ(meta.error().text().rfind("Directory asset: ", 0), 0u) << meta.error().text();
  EXPECT_EQ(slurp(root_ + "/assets-backup"), "a file where the directory belongs");
}

TEST_F(AssetStoreTest, GetFallsBackToTheSecondCopy) {
  AssetStore store(root_);
  const std::string hash = store.import(png_)->id;
  const std::string primary = store.primary_path(hash);
  const std::string backup = store.backup_path(hash);
  const std::string missing_message = "Immagine " + hash +
                                      " mancante o corrotta in entrambe le copie. Riferimento conservato; reimporta "
                                      "il file originale.";
  // Each case starts from two good copies and applies one kind of damage. A link to the good
  // backup still counts as a bad primary, because the link is refused and the answer must then
  // come from the backup itself.
  const struct {
    const char* name;
    std::function<void()> damage;
    bool from_backup;  // otherwise: from the primary copy
    bool readable;
  } cases[] = {
      {"both good", [] {}, false, true},
      {"primary altered", [&] { write(primary, png_ + "x"); }, true, true},
      {"primary missing", [&] { fs::remove(primary); }, true, true},
      {"primary a symbolic link to a good copy", [&] { fs::remove(primary); fs::create_symlink(backup, primary); }, true, true},
      {"primary a directory", [&] { fs::remove(primary); fs::create_directory(primary); }, true, true},
      {"both altered", [&] { write(primary, "x"); write(backup, "y"); }, false, false},
      {"both missing", [&] { fs::remove(primary); fs::remove(backup); }, false, false},
  };
  for (const auto& c : cases) {
    c.damage();
    auto got = store.get(hash);
    if (c.readable) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->bytes, png_) << c.name;
      EXPECT_EQ(got->from_backup, c.from_backup) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), missing_message) << c.name;
    }
    // Put both copies back for the next case.
    for (const std::string& path : {primary, backup}) {
      // Removal comes before writing because a case may have left a directory or a link under the
      // name. Writing through the link would change the backup instead of restoring the primary.
      fs::remove_all(path);
      write(path, png_);
    }
  }
}

TEST_F(AssetStoreTest, GetRefusesMalformedHashesWithoutLookingAtFiles) {
  AssetStore store(root_);
  // One character too short, one too long, upper case, a letter outside hexadecimal and a path:
  // each breaks the expected form in a different way.
  for (const std::string& hash : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                  std::string(63, 'a') + "g", std::string("../../etc/passwd"), std::string()}) {
    auto got = store.get(hash);
    ASSERT_FALSE(got.ok()) << hash;
    EXPECT_EQ(got.error().text(), "Identificatore asset non valido") << hash;
  }
}

TEST_F(AssetStoreTest, RestoreRewritesTheDamagedPrimaryAndKeepsIt) {
  AssetStore store(root_);
  const std::string hash = store.import(png_)->id;
  // The primary no longer matches its digest, so get has to answer from the backup before the
  // repair starts.
  write(store.primary_path(hash), "damaged bytes");
  ASSERT_TRUE(store.get(hash)->from_backup);

  ASSERT_TRUE(store.restore(hash).ok());
  EXPECT_EQ(slurp(store.primary_path(hash)), png_);
  EXPECT_FALSE(store.get(hash)->from_backup);
  const auto kept = others(root_ + "/assets", hash);
  // Exactly one extra file: the temporary was renamed to the final name, so only the preserved
  // copy remains, and it holds the damaged bytes.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind(hash + ".", 0), 0u);
  EXPECT_TRUE(kept[0].ends_with(".preserved")) << kept[0];
  EXPECT_EQ(slurp(root_ + "/assets/" + kept[0]), "damaged bytes");

  // With the primary folder gone entirely, restore brings it back.
  fs::remove_all(root_ + "/assets");
  // This works because restore reads the backup copy first and then creates the missing folder
  // before writing.
  ASSERT_TRUE(store.restore(hash).ok());
  EXPECT_EQ(slurp(store.primary_path(hash)), png_);
}

TEST_F(AssetStoreTest, WriteVerifiedRefusesANonRegularDestinationAndBytesThatDoNotMatch) {
  const std::string hash = digest(png_);
  const std::string dir_dest = root_ + "/dir";
  fs::create_directory(dir_dest);
  Status status = write_verified(dir_dest, png_, hash);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "Destinazione asset non regolare: file conservato");

  // The link's target does not exist, so a check that followed the link would take the destination
  // for a free name.
  fs::create_symlink(root_ + "/nowhere", root_ + "/link");
  status = write_verified(root_ + "/link", png_, hash);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "Destinazione asset non regolare: file conservato");
  // The target must not have been created by writing through the link.
  EXPECT_FALSE(fs::exists(root_ + "/nowhere"));

  // Bytes that are not the named asset never reach the name.
  const std::string dest = root_ + "/" + hash;
  // The write itself succeeds; reading the temporary back gives a digest other than `hash`, which
  // stops the process before the rename.
  status = write_verified(dest, png_ + "tampered", hash);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "Verifica asset temporaneo fallita");
  EXPECT_FALSE(fs::exists(dest));

  // The same name works with the right bytes. The temporary left by the refused attempt is not in
  // the way, because its name contains the time.
  ASSERT_TRUE(write_verified(dest, png_, hash).ok());
  EXPECT_EQ(slurp(dest), png_);
}

TEST_F(AssetStoreTest, WriteVerifiedReportsACreationFailure) {
  const std::string hash = digest(png_);
  // lstat reports a missing parent folder with the same code as a missing file, so the destination
  // looks free and the failure appears only when the temporary is created.
  Status status = write_verified(root_ + "/no-such-dir/" + hash, png_, hash);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "Creazione asset: No such file or directory");
}

// Every file call of an import failing in turn: an error, never a partial image under its name,
// and the import succeeding once the fault is gone. (A temporary whose write failed is kept, as
// the message says.)
TEST_F(AssetStoreTest, ImportUnderEveryFailingCallNeverLeavesAPartialImageUnderItsName) {
  using velmora::fs::Op;
  const std::string hash = digest(png_);
  // The full velmora::fs name is needed because fs alone means std::filesystem in these tests.
  velmora::fs::FaultEnv env;
  velmora::fs::ScopedEnv scoped(env);
  const int injected = velmora::fs::testing::sweep(
      env, {Op::kOpen, Op::kRead, Op::kWrite, Op::kSync, Op::kSyncDir, Op::kRename, Op::kMkdir, Op::kStat},
      {ENOSPC, EIO},
      [&] {
        // A new root for each run keeps files from an earlier failure from affecting the next one.
        TearDown();
        SetUp();
      },
      [&]() -> Status {
        // The store is built inside the callback because root_ differs from run to run; one built
        // outside would keep pointing at a removed directory.
        auto meta = AssetStore(root_).import(png_);
        if (!meta.ok()) return std::move(meta).error();
        return ok_status();
      },
      [&](const velmora::fs::testing::SweepStep& step, const Status& status) {
        if (!status.ok()) {
          // An import may fail only in a step where a fault was injected.
          EXPECT_TRUE(step.injected);
          EXPECT_FALSE(status.error().text().empty());
        }
        for (const std::string folder : {"/assets/", "/assets-backup/"}) {
          const std::string image = root_ + folder + hash;
          if (status.ok()) {
            // After success both folders must hold the complete image.
            EXPECT_EQ(slurp(image), png_) << folder;
          } else if (fs::exists(image)) {
            // After an error a copy may be absent, but one under the final name must be complete.
            // If the primary write fails, for example, the backup copy is already there.
            EXPECT_EQ(slurp(image), png_) << folder;
          }
        }
      });
  // Guards against a sweep that injects few or no faults and would therefore pass without testing
  // much.
  EXPECT_GT(injected, 10);
  TearDown();
  SetUp();
  ASSERT_TRUE(AssetStore(root_).import(png_).ok());
}

TEST_F(AssetStoreTest, ReadIsCappedAndRefusesWhatIsNotARegularFile) {
  const std::string at_limit = root_ + "/at-limit";
  const std::string over = root_ + "/over";
  // The two sizes sit on either side of the limit: exactly kMaxBytes is read in full, one byte
  // more is refused.
  write(at_limit, std::string(kMaxBytes, 'z'));
  write(over, std::string(kMaxBytes + 1, 'z'));
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  // The link leads to a file that can be read, so its refusal can only be due to the link.
  fs::create_symlink(at_limit, root_ + "/link");
  fs::create_directory(root_ + "/dir");

  auto ok = read(at_limit);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->size(), kMaxBytes);

  // The pipe has no writer, so a blocking open would wait forever. The directory opens normally
  // and is refused by the file type check.
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {over, "Asset troppo grande"},
      {root_ + "/fifo", "Asset non regolare"},  // refused at once, never waited on
      {root_ + "/link", "Asset non regolare"},
      {root_ + "/dir", "Asset non regolare"},
  };
  for (const auto& c : cases) {
    auto got = read(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().text(), c.expected) << c.path;
  }
  auto missing = read(root_ + "/missing");
  ASSERT_FALSE(missing.ok());
  // A missing file keeps its system error, so callers can tell it from a file refused for its type
  // or size.
  EXPECT_TRUE(missing.error().is_io());
}

TEST_F(AssetStoreTest, CheckWorkspaceComparesCatalogLengthsWithTheFiles) {
  AssetStore store(root_);
  const std::string hash = store.import(png_)->id;
  // Well formed, so it passes the check of the hash and fails only when neither copy is found.
  const std::string missing_hash = std::string(64, 'e');
  // The fraction has the right value but is written with a decimal point and parsed back as a
  // floating-point number. The "length missing" case stores null under the key. In the last case
  // no image is referred to, so the absent catalog does not matter.
  const struct {
    const char* name;
    std::string document;
    std::string expected;  // "" for success
  } cases[] = {
      {"length matches", notebook(hash, png_.size()), ""},
      {"length differs", notebook(hash, png_.size() + 1), "Metadati asset " + hash + " non coerenti"},
      {"length as text", notebook(hash, std::to_string(png_.size())), "Metadati asset " + hash + " non coerenti"},
      {"length as a fraction", notebook(hash, static_cast<double>(png_.size())),
       "Metadati asset " + hash + " non coerenti"},
      {"length missing", notebook(hash, nullptr), "Metadati asset " + hash + " non coerenti"},
      {"image in no copy", notebook(missing_hash, 10),
       "Immagine " + missing_hash +
           " mancante o corrotta in entrambe le copie. Riferimento conservato; reimporta il file originale."},
      {"no images", R"({"blocks":[],"bubbles":{}})", ""},
  };
  for (const auto& c : cases) {
    const Status status = store.check_workspace(c.document);
    if (c.expected.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().text();
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().text(), c.expected) << c.name;
    }
  }
  // Text that is not JSON fails in parsing, before any asset is looked up.
  EXPECT_FALSE(store.check_workspace("{not json").ok());
}

TEST_F(AssetStoreTest, CheckWorkspaceAcceptsAnImageReadOnlyFromTheSecondCopy) {
  AssetStore store(root_);
  const std::string hash = store.import(png_)->id;
  // With the primary gone, get answers from the backup; the length matches, so the workspace
  // passes although one copy is lost.
  fs::remove(store.primary_path(hash));
  EXPECT_TRUE(store.check_workspace(notebook(hash, png_.size())).ok());
}

}  // namespace
}  // namespace velmora::assets
