// Proving the current password, restoring an archive from its ".bak" copy, and image rows read
// with the ".bak" fallback.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "archive/archive.h"
#include "archive/archive_fixture.h"
#include "assets/assets.h"
#include "assets/test_images.h"

namespace velmora::archive {
namespace {

using testing::notebook;
using testing::read_file;
using testing::TempDir;

// The result is a shared key; the archive calls below take either this pointer or the raw one from
// .get(), which only borrows it.
SharedPassword password(const std::string& text) {
  auto made = Password::make(text);
  EXPECT_TRUE(made.ok());
  return *made;
}

// An image source with nothing to give: asked for hash "ab" it answers with the error "missing
// ab".
Result<std::string> no_images(const std::string& hash) { return Error::message("missing " + hash); }

// regex_match must cover the whole file name, not a part of it. Full paths come back so a hit can
// be read at once, but directory order is unspecified, so callers check the size before they use
// element 0.
std::vector<std::string> names_matching(const TempDir& dir, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, re)) found.push_back(entry.path().string());
  }
  return found;
}

TEST(VerifyPassword, OnlyTheCurrentPasswordOfThisFilePasses) {
  TempDir dir;
  const SharedPassword key = password("attuale");
  auto keyed = Archive::create(dir.file("k.velmoranotes"), notebook(), no_images, key);
  ASSERT_TRUE(keyed.ok()) << keyed.error().text();
  auto plain = Archive::create(dir.file("p.velmoranotes"), notebook(), no_images, nullptr);
  ASSERT_TRUE(plain.ok());

  // The temporary key lives until the end of the full expression, long enough for the call that
  // borrows its raw pointer. It is a second object made from the same text, so equality of the
  // text is what passes.
  EXPECT_TRUE(keyed->verify_password(password("attuale").get()).ok());
  EXPECT_TRUE(plain->verify_password(nullptr).ok());

  // The archive pointer borrows from the two results above, while the shared key keeps a password
  // made inside the table alive through the loop.
  struct Case {
    std::string name;
    const Archive* archive;
    SharedPassword given;
    std::string error;
  };
  // The first two rows mismatch in whether a key is given at all and share one message; the third
  // gives a key of the right kind with the wrong text.
  const Case cases[] = {
      {"none for a keyed archive", &*keyed, nullptr, "Password corrente richiesta"},
      {"one for a plain archive", &*plain, key, "Password corrente richiesta"},
      {"wrong one", &*keyed, password("vecchia"),
       "Password non valida oppure archivio cifrato danneggiato/incompatibile"},
  };
  for (const Case& c : cases) {
    const Status status = c.archive->verify_password(c.given.get());
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().text(), c.error) << c.name;
  }

  // The right password on a file replaced meanwhile: the replacement is what is reported.
  const std::string path = keyed->path();
  // Copying and renaming back puts a different file with identical bytes under the same name.
  // Content and password still fit, so only the file's identity can explain the refusal.
  std::filesystem::copy_file(path, path + ".copy");
  std::filesystem::rename(path + ".copy", path);
  const Status replaced = keyed->verify_password(key.get());
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().text(),
            "Il file archivio è stato sostituito esternamente. Operazione bloccata; dati in memoria conservati");
}

// The parameter picks the archive family: true runs a test on a keyed archive, false on a plain
// one.
class Restore : public ::testing::TestWithParam<bool> {
 protected:
  // A new Password is built from the same text on each keyed call, so creating, restoring and
  // reopening agree by content and not by sharing one object.
  SharedPassword key() const { return GetParam() ? password("chiave") : nullptr; }
};

TEST_P(Restore, DamagedArchiveIsReplacedByItsVerifiedBackup) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  const std::string document = notebook();
  { ASSERT_TRUE(Archive::create(path, document, no_images, key()).ok()); }
  // The created archive was a temporary and is already destroyed, so this byte copy is taken from
  // a closed file.
  std::filesystem::copy_file(path, path + ".bak");
  const std::string bak_bytes = read_file(path + ".bak");

  // The archive is damaged beyond opening, and a stray journal lies beside it.
  std::string damaged = read_file(path);
  // XOR with a non-zero value changes each of the first 200 bytes, for example 'S' (0x53) becomes
  // 0x60. That spoils the 100-byte SQLite header of a plain file and the start of a keyed one.
  for (std::size_t i = 0; i < 200; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x33);
  testing::write_file(path, damaged);
  // Without this check the test could pass on a file that was still readable. The journal is added
  // only afterwards, so the failure comes from the damaged bytes alone.
  ASSERT_FALSE(Archive::open_key(path, key()).ok());
  testing::write_file(path + "-journal", "stale journal");

  // The expected id is passed in because the damaged file can no longer be opened to tell its own.
  const Status restored = Archive::restore_backup_key(path, std::string("archive-one"), key().get());
  ASSERT_TRUE(restored.ok()) << restored.error().text();

  auto opened = Archive::open_key(path, key());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->document(), document);
  // Nothing was thrown away: the damaged file and the journal are kept, the backup is untouched.
  const auto kept = names_matching(dir, R"(a\.velmoranotes\.[0-9-]+\.preserved)");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), damaged);
  const auto journals = names_matching(dir, R"(a\.velmoranotes-journal\.[0-9-]+\.preserved)");
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_EQ(read_file(journals[0]), "stale journal");
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  EXPECT_EQ(read_file(path + ".bak"), bak_bytes);
}

// A writer was killed in the middle of a transaction: the kept copy of the replaced archive holds
// its last committed state, not the unfinished pages with its journal renamed away from it.
TEST_P(Restore, KeptCopyOfAnArchiveWithAHotJournalHoldsItsLastCommittedState) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  { ASSERT_TRUE(Archive::create(path, notebook(), no_images, key()).ok()); }
  // Taken before the writer is killed, so the backup holds only committed data.
  std::filesystem::copy_file(path, path + ".bak");
  testing::kill_writer_mid_transaction(path, key().get());

  const Status restored = Archive::restore_backup_key(path, std::string("archive-one"), key().get());
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  const auto kept = names_matching(dir, R"(a\.velmoranotes\.[0-9-]+\.preserved)");
  ASSERT_EQ(kept.size(), 1u);
  // Opened read-only under its new name, so this open cannot repair it: the kept file must already
  // be whole without its journal.
  auto db = connect_key(kept[0], /*read_only=*/true, key().get());
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ(testing::text_of(*db, "PRAGMA integrity_check"), "ok");
  // The schema entry belongs to the killed transaction, so zero rows show it was rolled back.
  // Generation 0 is that of a newly created archive.
  EXPECT_EQ(testing::int_of(*db, "SELECT count(*) FROM sqlite_schema WHERE name='killed_writer'"), 0);
  EXPECT_EQ(testing::int_of(*db, "SELECT generation FROM archive_meta"), 0);
  EXPECT_TRUE(verify(*db).ok());
}

// Each TEST_P above runs twice, and the lambda puts "Plain" or "Encrypted" at the end of the test
// name in place of an index.
INSTANTIATE_TEST_SUITE_P(Families, Restore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(RestoreRefusals, ABackupOfAnotherArchiveOrAHeldLockChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  const std::string other = dir.file("b.velmoranotes");
  { ASSERT_TRUE(Archive::create(path, notebook("archive-one"), no_images, nullptr).ok()); }
  { ASSERT_TRUE(Archive::create(other, notebook("archive-two"), no_images, nullptr).ok()); }
  // The backup is a sound archive with the id "archive-two", so damage cannot be the reason for
  // refusing it.
  std::filesystem::copy_file(other, path + ".bak");
  const std::string before = read_file(path);

  // Without a given id the plain archive's own identity is the expected one.
  for (const std::optional<std::string>& expected : {std::optional<std::string>("archive-one"),
                                                    std::optional<std::string>()}) {
    // Both rounds use the same files, so the second also depends on the first having left them
    // alone.
    const Status status = Archive::restore_backup_key(path, expected, nullptr);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(),
              "Il backup appartiene a un altro archivio: ripristino rifiutato, file conservati");
  }
  // Equal bytes and no preserved file show that the refusal came before anything was moved or
  // rewritten.
  EXPECT_EQ(read_file(path), before);
  EXPECT_TRUE(names_matching(dir, R"(.*\.preserved)").empty());

  // This handle stays open to the end of the test. The id given next matches the backup, which
  // leaves the held lock as the reason for the refusal.
  auto held = Archive::open_key(path, nullptr);
  ASSERT_TRUE(held.ok());
  const Status locked = Archive::restore_backup_key(path, std::string("archive-two"), nullptr);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().text(), "L’archivio è già aperto in un’altra istanza. Chiudilo lì e riprova.");
}

TEST(Images, ImportReadAndRestoreFromTheBackup) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  const SharedPassword key = password("chiave");
  auto archive = Archive::create(path, notebook(), no_images, key);
  ASSERT_TRUE(archive.ok());
  const std::string png = assets::test_images::Png().size(5, 2).bytes();
  const std::string hash = assets::digest(png);

  auto imported = archive->import_asset(png);
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  // The id is the digest of the bytes, so the test can work it out before the import.
  EXPECT_EQ(imported->id, hash);
  EXPECT_EQ(imported->width, 5u);
  EXPECT_EQ(archive->generation(), 0);
  EXPECT_TRUE(archive->check_current().ok());  // neither document nor generation moved

  auto read = archive->read_asset(hash);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->bytes, png);
  EXPECT_FALSE(read->from_backup);

  // A backup holding the row, then the row damaged in the archive.
  {
    auto bak = connect_key(path, true, key.get());
    ASSERT_TRUE(bak.ok());
  }
  std::filesystem::copy_file(path, path + ".bak");
  // "IEND" and "IEN_" are both four bytes long, so the row keeps its length and only its content
  // stops matching the hash.
  ASSERT_TRUE(archive->connection()
                  .exec("UPDATE assets SET data=CAST(replace(CAST(data AS TEXT),'IEND','IEN_') AS BLOB)")
                  .ok());
  // The good bytes still arrive, and the flag tells the caller that they came from the backup.
  read = archive->read_asset(hash);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->bytes, png);
  EXPECT_TRUE(read->from_backup);

  // Restoring repairs the archive's own row, so the next read no longer needs the backup. The one
  // row in preserved_assets shows that the damaged version was set aside, not dropped.
  ASSERT_TRUE(archive->restore_asset(hash).ok());
  read = archive->read_asset(hash);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->from_backup);
  EXPECT_EQ(testing::int_of(archive->connection(), "SELECT count(*) FROM preserved_assets"), 1);

  // Neither the archive nor the backup has this hash, so the message joins both failures: the
  // archive's first, then the backup's.
  const std::string missing(64, 'c');
  auto absent = archive->read_asset(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text(), "BLOB " + missing +
                                       " mancante o corrotto; riferimento conservato. Nessuna copia BLOB valida nel "
                                       "backup; riferimento conservato");
  auto refused = archive->import_asset("not an image");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Immagine corrotta o formato non supportato: usa PNG o JPEG");
}

}  // namespace
}  // namespace velmora::archive
