// The open archive: create, create_key and open_key on real files, plain and encrypted; the
// identity and change checks; verification of archives and of their copies.
#include "archive/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>

#include "archive/archive_fixture.h"
#include "archive/full_disk_fixture.h"
#include "assets/assets.h"
#include "assets/test_images.h"

namespace velmora::archive {
namespace {

using testing::historical_archive;
using testing::int_of;
using testing::notebook;
using testing::read_file;
using testing::TempDir;
using testing::text_of;

// Expected when the target name is already taken. The text also covers recoverable data lying
// beside the target, so a caller cannot tell the two situations apart by it.
constexpr char kNotFresh[] =
    "Destinazione o suoi dati recuperabili già presenti: scegli un nuovo nome; nessun file sovrascritto";

// The notebook with one canvas image (anchored to the bubble) whose bytes are `png`.
std::string notebook_with_image(const std::string& png) {
  Json document = Json::parse(notebook());
  const auto meta = assets::inspect(png);
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns a string. The other helpers here that return a value do the same.
  EXPECT_TRUE(meta.ok());
  document["assets"] = {{meta->id, meta->to_json()}};
  document["images"] = Json::array({{{"id", "image-a"},
                                     {"assetId", meta->id},
                                     {"position", {{"x", 0}, {"y", 300}}},
                                     {"width", 200},
                                     {"layer", 0},
                                     {"anchors", Json::array({{{"id", "anchor-i"},
                                                               {"bubbleId", "bubble-a"},
                                                               {"x", 1},
                                                               {"y", 0}}})}}});
  return canonical_json(document);
}

// The map is moved into the closure, so the reader owns its images and can outlive the argument.
// An unknown hash gives an error, not an empty image.
AssetReader reader(std::map<std::string, std::string> images) {
  return [images = std::move(images)](const std::string& hash) -> Result<std::string> {
    const auto found = images.find(hash);
    if (found == images.end()) return Error::message("missing " + hash);
    return found->second;
  };
}

// Holds no image and therefore fails on any request. A creation that succeeds with it never asked
// for image bytes.
const AssetReader kNoImages = reader({});

SharedPassword password(const std::string& text) {
  auto made = Password::make(text);
  EXPECT_TRUE(made.ok());
  return *made;
}

// Another program writing into the archive behind the object's back.
void tamper(const std::string& path, const std::string& sql, const SharedPassword& key = nullptr) {
  auto db = connect_key(path, false, key.get());
  ASSERT_TRUE(db.ok()) << db.error().text();
  const Status done = db->exec(sql);
  ASSERT_TRUE(done.ok()) << done.error().text();
}

std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting makes the result comparable with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// One row of the plain/encrypted parameter. `name` becomes the suffix of the test name, so it may
// contain only letters, digits and underscores.
struct Family {
  std::string name;
  bool encrypted;
};

// Each test instance has its own directory. key() is null for the plain family, and for the
// encrypted one it builds a new password object at each call, so reopening relies on equal text
// and not on a shared object. The typographic apostrophe takes the password beyond ASCII.
class CreateAndOpen : public ::testing::TestWithParam<Family> {
 protected:
  SharedPassword key() const { return GetParam().encrypted ? password("parola d’ordine") : nullptr; }
  TempDir dir;
};

TEST_P(CreateAndOpen, RoundTripKeepsTheDocumentByteForByte) {
  const std::string path = dir.file("Quaderno.velmoranotes");
  const std::string document = notebook();
  Verification created_verification;
  std::string first_session;
  {
    // The two families enter by different functions: create_key takes no reader and suits
    // notebooks without images, while create is given a null password for the plain form. The
    // scope closes the archive, because the lock would refuse the reopening further down.
    auto created = GetParam().encrypted ? Archive::create_key(path, document, key())
                                        : Archive::create(path, document, kNoImages, nullptr);
    ASSERT_TRUE(created.ok()) << created.error().text();
    EXPECT_EQ(created->document(), document);
    EXPECT_EQ(created->revision(), 0u);
    EXPECT_EQ(created->generation(), 0);
    EXPECT_TRUE(created->search_available());
    EXPECT_EQ(created->encrypted(), GetParam().encrypted);
    auto id = created->archive_id();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, "archive-one");
    auto report = created->report();
    ASSERT_TRUE(report.ok()) << report.error().text();
    created_verification = *report;
    first_session = created->session();
  }
  // One block in each of the two lessons makes 2, and the bubble and its inline anchor both belong
  // to lesson-a. The counts therefore cover the lessons under `documents` as well as the active
  // one.
  EXPECT_EQ(created_verification, (Verification{.blocks = 2, .bubbles = 1, .anchors = 1}));
  // Only the archive and its lock file remain: the staging name was consumed by publication.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"Quaderno.velmoranotes", "Quaderno.velmoranotes.lock"}));
  // The form is read from the closed file, independently of what the object said about itself
  // while open.
  auto form = crypto::encrypted(path);
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(*form, GetParam().encrypted);

  auto reopened = Archive::open_key(path, key());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(reopened->document(), document);
  // A session belongs to one opening, not to the file. confirm_exit relies on this to reject a
  // session from an earlier opening.
  EXPECT_NE(reopened->session(), first_session);
  auto again = reopened->report();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, created_verification);
  // Reopening a current archive migrates nothing, so the report on the source as it was found must
  // equal the report on the open archive.
  auto source = reopened->source_report();
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(*source, created_verification);
  EXPECT_EQ(int_of(reopened->connection(), "PRAGMA user_version"), 4);
  // In delete mode the rollback journal is removed at commit, so a closed archive is complete in
  // its one file.
  EXPECT_EQ(text_of(reopened->connection(), "PRAGMA journal_mode"), "delete");
}

TEST_P(CreateAndOpen, WrongOrMissingPasswordIsRefused) {
  const std::string path = dir.file("a.velmoranotes");
  {
    auto created = GetParam().encrypted ? Archive::create_key(path, notebook(), key())
                                        : Archive::create(path, notebook(), kNoImages, nullptr);
    ASSERT_TRUE(created.ok()) << created.error().text();
  }
  // Taken before the refused attempts and compared after them: a refusal must not change a single
  // byte of the archive.
  const std::string before = read_file(path);
  if (GetParam().encrypted) {
    auto wrong = Archive::open_key(path, password("un’altra"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().text(), "Password non valida oppure archivio cifrato danneggiato/incompatibile");
    // Without a password only the refusal is checked, not its text.
    EXPECT_FALSE(Archive::open_key(path, nullptr).ok());
  } else {
    // A password offered for a plain file is refused the same way: the file is not keyed.
    auto keyed = Archive::open_key(path, password("superflua"));
    ASSERT_FALSE(keyed.ok());
    EXPECT_EQ(keyed.error().text(), "Password non valida oppure archivio cifrato danneggiato/incompatibile");
  }
  EXPECT_EQ(read_file(path), before);
  // The right key still opens the file, which also proves that the refused attempts released the
  // lock.
  EXPECT_TRUE(Archive::open_key(path, key()).ok());
}

INSTANTIATE_TEST_SUITE_P(Families, CreateAndOpen,
                         ::testing::Values(Family{"Plain", false}, Family{"Encrypted", true}),
                         [](const auto& info) { return info.param.name; });

// The notebook has two text blocks and one canvas image, hence 3 blocks, and the inline anchor
// plus the image's own makes 2 anchors. One reference to one stored asset follows, with the PNG's
// size as the byte length.
TEST(Create, StoresAndVerifiesTheImages) {
  TempDir dir;
  const std::string png = assets::test_images::Png().size(6, 4).bytes();
  const std::string hash = assets::digest(png);
  const std::string document = notebook_with_image(png);
  auto created = Archive::create(dir.file("img.velmoranotes"), document, reader({{hash, png}}), nullptr);
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto report = created->report();
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(*report, (Verification{.blocks = 3, .bubbles = 1, .anchors = 2, .asset_refs = 1, .assets = 1,
                                   .byte_length = png.size()}));
  // The serialized form is pinned as text: camelCase keys in alphabetical order and no spaces.
  // Renaming a key or changing the layout breaks this even when the counts are right.
  EXPECT_EQ(to_json(*report).dump(),
            R"({"anchors":2,"assetRefs":1,"assets":1,"blocks":3,"bubbles":1,"byteLength":)" +
                std::to_string(png.size()) + "}");
}

TEST(Create, RefusalsLeaveNothingUnderTheTarget) {
  TempDir dir;
  const std::string png = assets::test_images::Png().size(6, 4).bytes();
  // One pixel wider than `png`. It is a valid image too, so the first case can fail only because
  // the bytes do not match the hash they are served under.
  const std::string other_png = assets::test_images::Png().size(7, 4).bytes();
  const std::string hash = assets::digest(png);
  const std::string with_image = notebook_with_image(png);
  // One refusal: `create` receives the target path and makes the attempt, and `error` is the full
  // message expected from it.
  struct Case {
    std::string name;
    std::function<Result<Archive>(const std::string& path)> create;
    std::string error;
  };
  // The cases fail for different reasons: a reader serving other bytes, an entry point that has no
  // reader for the images the document needs, a document without the required version and
  // identity, and a bad file name. The last one ignores the given path because the loop appends
  // the valid extension to every name.
  const Case cases[] = {
      {"bytes of another image", [&](const std::string& p) {
         return Archive::create(p, with_image, reader({{hash, other_png}}), nullptr);
       },
       "Asset sorgente " + hash + " non coerente"},
      {"encrypted archive with images", [&](const std::string& p) {
         return Archive::create_key(p, with_image, password("segreto"));
       },
       "Un nuovo archivio deve essere privo di immagini esterne"},
      {"document that fails validation", [&](const std::string& p) {
         return Archive::create(p, R"({"version":2})", kNoImages, nullptr);
       },
       "Archivio non valido: versione o identità"},
      {"wrong extension", [&](const std::string&) {
         return Archive::create(dir.file("a.sqlite"), notebook(), kNoImages, nullptr);
       },
       "Scegli un file con estensione .velmoranotes"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name + ".velmoranotes");
    auto created = c.create(path);
    ASSERT_FALSE(created.ok()) << c.name;
    EXPECT_EQ(created.error().text(), c.error) << c.name;
    // A refusal may come late, after some content has been prepared, but the target name must
    // still be free for another attempt.
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
}

TEST(Create, NeverOverwritesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  testing::write_file(path, "someone else's bytes");
  auto created = Archive::create(path, notebook(), kNoImages, nullptr);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text(), kNotFresh);
  EXPECT_EQ(read_file(path), "someone else's bytes");
  // The exact listing matters: the refusal leaves neither a lock file nor a staging file beside
  // the existing one.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"a.velmoranotes"});

  // A staging file left by an earlier failure does not block a new attempt: staging names are unique.
  const std::string fresh = dir.file("b.velmoranotes");
  testing::write_file(fresh + ".stale.tmp", "");
  EXPECT_TRUE(Archive::create(fresh, notebook(), kNoImages, nullptr).ok());
}

// The disk fills up while a new archive is written: nothing under the name, and no attempt
// leaves its partial file behind.
TEST(Create, AFullDiskLeavesNoPartialFile) {
  // Three attempts show that leftovers do not pile up. `full` is destroyed at the end of each
  // round, so the limit is gone for the last creation, which must succeed under the same name.
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  for (int attempt = 0; attempt < 3; ++attempt) {
    testing::FullDisk full(".tmp", 8 * 1024);
    EXPECT_FALSE(Archive::create(path, notebook(), kNoImages, nullptr).ok());
    // Proves that a write was really refused. Without this check the test would also pass if the
    // creation failed for an unrelated reason.
    EXPECT_GT(full.refusals(), 0);
  }
  // Empty means that no lock file remains either.
  EXPECT_TRUE(names_in(dir).empty());
  EXPECT_TRUE(Archive::create(path, notebook(), kNoImages, nullptr).ok());
}

// --- Opening older, newer and foreign files ---------------------------------------------------

class OpenHistorical : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// Opening an old archive has two results, checked in turn: the file itself is brought to version 4
// with its document unchanged, and a copy in the old schema stays beside it. The copy must have
// the same form as the original, since a plain copy of an encrypted archive would expose its
// content.
TEST_P(OpenHistorical, KeepsAVerifiedUnmigratedCopyAndMigrates) {
  const auto [version, encrypted] = GetParam();
  const SharedPassword key = encrypted ? password("vecchia chiave") : nullptr;
  TempDir dir;
  const std::string path = dir.file("old.velmoranotes");
  const std::string document = notebook();
  historical_archive(path, version, document, key.get());

  auto opened = Archive::open_key(path, key);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->document(), document);
  EXPECT_EQ(int_of(opened->connection(), "PRAGMA user_version"), 4);
  EXPECT_TRUE(opened->search_available());

  // The three numbers after the version differ from run to run, so the name is matched by pattern:
  // for version 2, `old.velmoranotes.migration-v2.`, three groups of digits joined by hyphens,
  // then the extension again. The literal dots are escaped, as a bare dot would match any
  // character.
  const std::regex kept_name("old\\.velmoranotes\\.migration-v" + std::to_string(version) +
                             "\\.[0-9]+-[0-9]+-[0-9]+\\.velmoranotes");
  std::vector<std::string> kept;
  for (const std::string& name : names_in(dir)) {
    if (std::regex_match(name, kept_name)) kept.push_back(dir.file(name));
  }
  // Exactly one copy: none would mean that the original was lost to the migration, and several
  // that the step ran more than once.
  ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(names_in(dir));
  // Opened with connect_key and not with Archive::open_key, which would migrate the copy and hide
  // the version it was kept in.
  auto copy = connect_key(kept[0], true, key.get());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(int_of(*copy, "PRAGMA user_version"), version);
  EXPECT_EQ(text_of(*copy, "SELECT raw FROM workspace"), document);
  EXPECT_TRUE(verify(*copy).ok());
  struct stat info {};
  ASSERT_EQ(::stat(kept[0].c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. 0600 lets only the owner read or write the
  // copy, whatever the umask of the process.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto form = crypto::encrypted(kept[0]);
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(*form, encrypted);
}

// Three versions by two forms give six tests, with names such as v2Encrypted.
INSTANTIATE_TEST_SUITE_P(Versions, OpenHistorical, ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Bool()),
                         [](const auto& info) {
                           return "v" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "Encrypted" : "Plain");
                         });

// Three kinds of file that the snapshot repository cannot take: a newer schema, a database of
// another program, and bytes that are no database. Each has its own message, and no refusal may
// write to the file, which may belong to someone else.
TEST(Open, VersionFiveAndForeignFilesAreRefusedUntouched) {
  TempDir dir;
  const std::string v5 = dir.file("v5.velmoranotes");
  {
    auto created = Archive::create(v5, notebook(), kNoImages, nullptr);
    ASSERT_TRUE(created.ok());
  }
  // Only the version number changes; the tables stay those of version 4. The refusal therefore
  // rests on the number alone, before the content is considered.
  tamper(v5, "PRAGMA user_version=5");
  const std::string foreign = dir.file("foreign.velmoranotes");
  {
    // A valid database that never set its user_version, which SQLite then reports as 0; this is
    // the schema 0 in the expected message.
    Connection db = testing::raw_connection(foreign);
    ASSERT_TRUE(db.exec("CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('altro programma')").ok());
  }
  const std::string garbage = dir.file("garbage.velmoranotes");
  // These bytes do not begin with the SQLite file header, so the library itself rejects them, and
  // its English text is passed on unchanged.
  testing::write_file(garbage, std::string(8192, '\x7f'));

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {v5, "Schema 5 non supportato dal repository snapshot; usa il repository incrementale"},
      {foreign, "File non Velmora Notes o schema 0 non supportato"},
      {garbage, "file is not a database"},
  };
  for (const Case& c : cases) {
    const std::string before = read_file(c.path);
    auto opened = Archive::open_key(c.path, nullptr);
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_EQ(opened.error().text(), c.error) << c.path;
    EXPECT_EQ(read_file(c.path), before) << c.path;
  }
}

// `first` has to stay alive up to the second open, since the lock lives as long as the object. The
// lock refuses even within one process.
TEST(Open, SecondOpenIsRefusedByTheLock) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  auto first = Archive::create(path, notebook(), kNoImages, nullptr);
  ASSERT_TRUE(first.ok());
  auto second = Archive::open_key(path, nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "L’archivio è già aperto in un’altra istanza. Chiudilo lì e riprova.");
}

TEST(Open, ThroughALinkTheCanonicalPathIsKept) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  { ASSERT_TRUE(Archive::create(path, notebook(), kNoImages, nullptr).ok()); }
  const std::string link = dir.file("link.velmoranotes");
  std::filesystem::create_symlink(path, link);
  // The link resolves to the real file, and path() returns that name. The expected value goes
  // through canonical() as well, because the temporary directory may itself be reached through a
  // link.
  auto opened = Archive::open_key(link, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->path(), std::filesystem::canonical(path).string());
  // Asking with the link must still answer true: the comparison concerns the file reached, not the
  // spelling of the path.
  auto same = opened->is_same_file(link);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);
}

TEST(Open, OversizedDocumentIsNeverLoaded) {
  TempDir dir;
  const std::string path = dir.file("big.velmoranotes");
  { ASSERT_TRUE(Archive::create(path, notebook(), kNoImages, nullptr).ok()); }
  // A JSON string of exactly 10,000,000 bytes: valid JSON, but over the read cap.
  tamper(path, "UPDATE workspace SET raw=printf('\"%.*c\"',9999998,'x')");
  {
    // This scope tests the two readers directly on a bare connection, and closes it before the
    // archive is opened as a whole.
    auto db = connect_key(path, true, nullptr);
    ASSERT_TRUE(db.ok());
    // Confirms the size in bytes. The cast is needed because length() counts characters for text,
    // and bytes only for a BLOB. 9,999,998 letters plus the two quotes make 10,000,000.
    ASSERT_EQ(int_of(*db, "SELECT length(CAST(raw AS BLOB)) FROM workspace"), 10000000);
    auto read = read_document(*db);
    ASSERT_FALSE(read.ok());
    EXPECT_FALSE(verify_source(*db).ok());
  }
  auto opened = Archive::open_key(path, nullptr);
  ASSERT_FALSE(opened.ok());
  // Only the kind of error is checked: it must arrive as an SQLite error, not as a message about
  // an invalid document.
  EXPECT_TRUE(opened.error().is_sqlite()) << opened.error().text();
}

// --- Identity and outside changes -------------------------------------------------------------

TEST(Identity, ChangesBehindTheObjectAreDetected) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  auto archive = Archive::create(path, notebook(), kNoImages, nullptr);
  ASSERT_TRUE(archive.ok());
  ASSERT_TRUE(archive->check_current().ok());

  const std::string changed_message =
      "Archivio modificato esternamente: operazione bloccata; modifiche in memoria conservate";
  // One byte of the document changed by another connection.
  tamper(path, "UPDATE workspace SET raw=replace(raw,'Perché','Perchè')");
  // é and è both take two bytes in UTF-8, so the document keeps its length and a size comparison
  // would miss the change.
  Status status = archive->check_current();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), changed_message);
  tamper(path, "UPDATE workspace SET raw=replace(raw,'Perchè','Perché')");
  // Putting the old text back clears the error, although the file has been written twice. The
  // check thus looks at content and generation, not at modification times, and a failed check does
  // not stick to the object.
  ASSERT_TRUE(archive->check_current().ok());

  // Only the generation moved.
  tamper(path, "UPDATE archive_meta SET generation=generation+1");
  // The document is the original again and only the counter differs, so a writer that saves
  // identical text is still noticed.
  status = archive->check_current();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), changed_message);
}

TEST(Identity, AReplacedFileIsDetectedEvenWithTheSameContent) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  auto archive = Archive::create(path, notebook(), kNoImages, nullptr);
  ASSERT_TRUE(archive.ok());
  const std::string replaced =
      "Il file archivio è stato sostituito esternamente. Operazione bloccata; dati in memoria conservati";

  const std::string copy = dir.file("copy.velmoranotes");
  std::filesystem::copy_file(path, copy);
  // rename puts a new inode under the old name. The bytes are identical and the object still holds
  // the old file open, so only the identity recorded at opening can reveal the swap.
  std::filesystem::rename(copy, path);
  // Three entry points must give the same answer. report() returns a Result, so its error is
  // turned into a Status; a success would become an ok Status and fail the first assertion in the
  // loop.
  for (const Status& status : {archive->check_identity(), archive->check_current(), archive->report().ok()
                                                                                         ? Status()
                                                                                         : Status(archive->report().error())}) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), replaced);
  }
  // An error and not `false`: once its own file has been replaced, the object can no longer say
  // which file it stands for.
  auto same = archive->is_same_file(path);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().text(), replaced);

  std::filesystem::remove(path);
  // With nothing under the name the failure is an I/O error, so a missing file can be told apart
  // from a replaced one.
  const Status missing = archive->check_identity();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io());
}

// The copy has equal bytes but its own inode, so the answer is false; content plays no part in it.
TEST(Identity, IsSameFileComparesDeviceAndInode) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  auto archive = Archive::create(path, notebook(), kNoImages, nullptr);
  ASSERT_TRUE(archive.ok());
  const std::string other = dir.file("b.velmoranotes");
  std::filesystem::copy_file(path, other);
  auto different = archive->is_same_file(other);
  ASSERT_TRUE(different.ok());
  EXPECT_FALSE(*different);
  auto same = archive->is_same_file(path);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);
  // This name lacks the archive extension and no such file exists. The result is an error, so
  // callers must check ok() before they read the answer.
  EXPECT_FALSE(archive->is_same_file(dir.file("b.txt")).ok());
}

// A new archive is at revision 0. Each wrong pair spoils one half, the session or the revision, so
// neither alone is enough to confirm the exit. The failed attempts change nothing: the correct
// pair is still accepted afterwards.
TEST(Exit, ConfirmationNeedsTheLastSessionAndRevision) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  auto archive = Archive::create(path, notebook(), kNoImages, password("chiave"));
  ASSERT_TRUE(archive.ok());
  const std::string session = archive->session();
  const std::string wrong = "La revisione salvata non corrisponde alla chiusura";
  // The pair type is written out because a range-for cannot deduce an element type from nested
  // braces.
  for (const auto& [given_session, revision] :
       {std::pair<std::string, std::uint64_t>{"other", 0}, std::pair<std::string, std::uint64_t>{session, 1}}) {
    const Status status = archive->confirm_exit(given_session, revision);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), wrong);
  }
  EXPECT_TRUE(archive->confirm_exit(session, 0).ok());

  // Closing the connection also drops the password, so the key is not kept once the file no longer
  // needs it. The object itself lives on and may still be asked for its state.
  ASSERT_TRUE(archive->close_connection().ok());
  EXPECT_EQ(archive->password(), nullptr);
  EXPECT_EQ(std::string(sqlite3_db_filename(archive->connection().get(), "main")), "");
  // The lock stays with the object.
  auto second = Archive::open_key(path, password("chiave"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "L’archivio è già aperto in un’altra istanza. Chiudilo lì e riprova.");
}

// --- Verification ---------------------------------------------------------------------------------

TEST(Verify, DamageIsFoundWithTheRightMessage) {
  const std::string png = assets::test_images::Png().size(6, 4).bytes();
  const std::string hash = assets::digest(png);
  const std::string unused_png = assets::test_images::Png().size(3, 3).bytes();
  const std::string unused = assets::digest(unused_png);
  // `sql` is the damage, applied through tamper(), and `error` is the whole message expected from
  // verify().
  struct Case {
    std::string name;
    std::string sql;
    std::string error;
  };
  // Each statement aims at one check. Foreign keys are turned off so that SQLite lets the
  // referenced bubble go. The stray row changes the number of blocks, while the emptied payload
  // keeps it and must be caught by comparing content. Replacing IEND with IEN_ keeps the image's
  // length, so its digest has to reveal it; the changed width leaves the bytes intact and
  // contradicts the metadata in the document.
  const Case cases[] = {
      {"foreign application id", "PRAGMA application_id=7", "File non Velmora Notes o schema 4 non supportato"},
      {"dangling reference", "PRAGMA foreign_keys=OFF; DELETE FROM bubbles WHERE id='bubble-a'",
       "Vincoli dei collegamenti non validi"},
      {"extra block row", "INSERT INTO blocks VALUES('stray','lesson-a','text','{}')",
       "Numero entità blocks non coerente con il documento"},
      {"altered block payload", "UPDATE blocks SET payload='{}' WHERE id='block-b'",
       "Documento e indice di oggetti/ancoraggi non coerenti"},
      {"another identity", "UPDATE archive_meta SET archive_id='archive-two'", "Identità archivio non coerente"},
      {"listed image altered",
       "UPDATE assets SET data=CAST(replace(CAST(data AS TEXT),'IEND','IEN_') AS BLOB)",
       "BLOB " + hash + " mancante o corrotto; riferimento conservato"},
      {"listed metadata changed in the row", "UPDATE assets SET width=5", "Metadati BLOB " + hash + " incoerenti"},
      {"index word changed", "UPDATE search_index SET body='altro' WHERE key='text:block-b'",
       "Indice ricerca non coerente con i documenti. Ricostruisci l’indice."},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so damage from one never reaches the next.
    TempDir dir;
    const std::string path = dir.file("a.velmoranotes");
    {
      auto created = Archive::create(path, notebook_with_image(png), reader({{hash, png}}), nullptr);
      ASSERT_TRUE(created.ok()) << created.error().text();
    }
    tamper(path, c.sql);
    // Verification runs on a bare connection. Archive::open_key has checks of its own, and this
    // way the message is certain to come from verify().
    auto db = connect_key(path, true, nullptr);
    ASSERT_TRUE(db.ok());
    auto verified = verify(*db);
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_EQ(verified.error().text(), c.error) << c.name;
  }
  (void)unused;
}

TEST(Verify, ADamagedIndexPageIsReportedByTheIntegrityCheck) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  { ASSERT_TRUE(Archive::create(path, notebook(), kNoImages, nullptr).ok()); }
  std::int64_t root = 0;
  {
    auto db = connect_key(path, true, nullptr);
    ASSERT_TRUE(db.ok());
    // Names the index that SQLite creates by itself for the key of `blocks`. Its root page number
    // tells where to damage the file; page 1 holds the schema, so the index must lie beyond it.
    root = int_of(*db, "SELECT rootpage FROM sqlite_master WHERE name='sqlite_autoindex_blocks_1'");
    ASSERT_GT(root, 1);
  }
  // The cells of the (single, leaf) index page are overwritten; the table itself stays readable.
  std::string bytes = read_file(path);
  // Pages are numbered from 1, so page n ends at byte n * 4096: root page 5 ends at 20480, and
  // bytes 20440 to 20479 are overwritten. SQLite fills a page with cells from its end backwards,
  // so the tail is where the index entries are.
  const std::size_t page_end = static_cast<std::size_t>(root) * 4096;
  for (std::size_t i = page_end - 40; i < page_end; ++i) bytes[i] = 'Z';
  testing::write_file(path, bytes);

  auto db = connect_key(path, true, nullptr);
  ASSERT_TRUE(db.ok());
  auto verified = verify_source(*db);
  ASSERT_FALSE(verified.ok());
  // Only the prefix is compared, since the rest is SQLite's own description of the damage. rfind
  // with position 0 matches solely at the start of the text.
  EXPECT_EQ(verified.error().text().rfind("Integrità SQLite: ", 0), 0u) << verified.error().text();
}

// No document mentions this image, so checks that start from the document would never reach its
// row. The stored assets must be verified from the table side too.
TEST(Verify, AnUnreferencedImageRowIsStillProven) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  const std::string png = assets::test_images::Png().size(3, 3).bytes();
  const std::string hash = assets::digest(png);
  { ASSERT_TRUE(Archive::create(path, notebook(), kNoImages, nullptr).ok()); }
  {
    auto db = connect_key(path, false, nullptr);
    ASSERT_TRUE(db.ok());
    // Inserted directly into the table, without touching the document. The row is valid, so
    // verification succeeds and counts it in `assets` and `byte_length`.
    auto stored = insert_blob(*db, png);
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    auto verified = verify(*db);
    ASSERT_TRUE(verified.ok()) << verified.error().text();
    EXPECT_EQ(verified->assets, 1u);
    EXPECT_EQ(verified->byte_length, png.size());
  }
  // Same length, other bytes: only the digest can tell.
  tamper(path, "UPDATE assets SET data=CAST(replace(CAST(data AS TEXT),'IEND','IEN_') AS BLOB)");
  auto db = connect_key(path, true, nullptr);
  ASSERT_TRUE(db.ok());
  auto verified = verify_source(*db);
  ASSERT_FALSE(verified.ok());
  // The message names the original hash: the row keeps its key while its bytes no longer produce
  // it.
  EXPECT_EQ(verified.error().text(), "BLOB " + hash + " mancante o corrotto; riferimento conservato");

  // A row whose stored metadata disagrees with what its (intact) bytes are.
  tamper(path, "UPDATE assets SET data=CAST(replace(CAST(data AS TEXT),'IEN_','IEND') AS BLOB), width=4");
  // The bytes are whole again, so the digest matches, but the row says width 4 for an image of 3
  // by 3. The same connection sees the outside change because each verification reads the database
  // anew.
  auto again = verify_source(*db);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "Metadati immagine non corrispondenti ai byte");
}

// Both kinds of copy are tried in plain and encrypted form, first with the right origin, then with
// another archive's id. The two functions word a wrong identity differently, so each text is
// pinned.
TEST(VerifyCopies, HistoryAndBackupCopiesAreCheckedAgainstTheirOrigin) {
  TempDir dir;
  for (const bool encrypted : {false, true}) {
    const std::string path = dir.file(encrypted ? "k.velmoranotes" : "p.velmoranotes");
    const SharedPassword key = encrypted ? password("chiave") : nullptr;
    Verification expected;
    {
      auto created = Archive::create(path, notebook(), kNoImages, key);
      ASSERT_TRUE(created.ok()) << created.error().text();
      // The counts of the living archive are the reference: a copy is good when it verifies to the
      // same numbers.
      expected = *created->report();
    }
    const std::string bak = path + ".bak";
    // The archive is closed by now, so copying the single file yields a complete database.
    std::filesystem::copy_file(path, bak);

    auto history = verify_history(bak, key.get(), "archive-one");
    ASSERT_TRUE(history.ok()) << history.error().text();
    EXPECT_EQ(*history, expected);
    auto foreign = verify_history(bak, key.get(), "archive-two");
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().text(), "Identità del backup diversa dall’archivio di origine");

    auto backup = Archive::verified_backup_key(path, std::string("archive-one"), key.get());
    ASSERT_TRUE(backup.ok()) << backup.error().text();
    EXPECT_EQ(*backup, expected);
    // Without an expected identity the comparison is left out and any sound archive passes.
    EXPECT_TRUE(Archive::verified_backup_key(path, std::nullopt, key.get()).ok());
    auto other = Archive::verified_backup_key(path, std::string("archive-two"), key.get());
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().text(),
              "Il backup appartiene a un altro archivio: ripristino rifiutato, file conservati");

    // A copy with a second hard link is not trusted as a history file.
    const std::string linked = dir.file(encrypted ? "k-link.velmoranotes" : "p-link.velmoranotes");
    std::filesystem::create_hard_link(bak, linked);
    // The same file with the same key and id was accepted above; only its link count has risen
    // from 1 to 2. Another name for the file would let it change without the history name being
    // touched.
    EXPECT_FALSE(verify_history(bak, key.get(), "archive-one").ok());
  }
}

TEST(VerifyCopies, EncryptedCopyWithADamagedPageFailsTheCipherCheck) {
  TempDir dir;
  const std::string path = dir.file("k.velmoranotes");
  const SharedPassword key = password("chiave");
  { ASSERT_TRUE(Archive::create(path, notebook(), kNoImages, key).ok()); }
  std::string bytes = read_file(path);
  // At least three pages of 4096 bytes, so the byte changed below, 100 from the end, lies in the
  // last page and well away from the first, which is needed to recognize the key.
  ASSERT_GE(bytes.size(), 3u * 4096);
  // One flipped bit in a data page: the page's authentication code no longer matches, so the copy
  // fails its checks (integrity or cipher integrity) although its first page still decrypts.
  bytes[bytes.size() - 100] = static_cast<char>(bytes[bytes.size() - 100] ^ 0x01);
  const std::string copy = dir.file("copy.velmoranotes");
  testing::write_file(copy, bytes);
  auto history = verify_history(copy, key.get(), "archive-one");
  ASSERT_FALSE(history.ok());
}

TEST(ReadId, ReadsThePlainArchivesIdentity) {
  TempDir dir;
  const std::string path = dir.file("a.velmoranotes");
  { ASSERT_TRUE(Archive::create(path, notebook("archive-xyz"), kNoImages, nullptr).ok()); }
  // read_id takes only a path and no password. It returns the identity stored in the archive, here
  // the one given to notebook().
  auto id = Archive::read_id(path);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, "archive-xyz");

  const std::string keyed = dir.file("k.velmoranotes");
  { ASSERT_TRUE(Archive::create_key(keyed, notebook(), password("chiave")).ok()); }
  // With no way to pass a key, an encrypted archive has to give an error instead of an id.
  EXPECT_FALSE(Archive::read_id(keyed).ok());
}

}  // namespace
}  // namespace velmora::archive
