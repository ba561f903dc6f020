/*
 * Runs the workspace file primitives against real entries in a temporary directory that each file
 * test creates for itself. Most setup uses plain streams and POSIX calls, so the expected state
 * does not depend on the functions being tested. Messages are compared in full, which fixes both
 * the Italian wording and the untranslated system text: changing either in the store means
 * changing it here.
 */
#include "storage/workspace_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "storage/store_testing.h"

namespace velmora::storage {
namespace {

using testing::exists;
using testing::names_like;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ReadRaw, ReadsRegularFilesAndRefusesEverythingElse) {
  TempDir dir;
  write_file(dir / "plain", "{\"a\":1}");
  // These two files sit on either side of the cap: 9,999,999 bytes must be read and 10,000,000
  // must be refused.
  write_file(dir / "just-below", std::string(kMaxDocumentBytes - 1, ' '));
  write_file(dir / "at-limit", std::string(kMaxDocumentBytes, ' '));
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // The target is a readable file of 7 bytes, so following the link would succeed. Only a refusal
  // shows that it was not followed.
  ASSERT_EQ(::symlink((dir / "plain").c_str(), (dir / "link").c_str()), 0);
  // Nothing opens this FIFO for writing, so a blocking open would hang the test instead of failing
  // it. The lstat in read_raw refuses it before any open.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    // Looked at only when `error` is empty, so the zeros in the refused cases are never compared.
    std::optional<std::size_t> size;  // expected byte count; nullopt = absent
    std::string error;                // expected message; empty = success
  };
  const Case cases[] = {
      {"plain", 7, ""},
      {"missing", std::nullopt, ""},
      {"just-below", kMaxDocumentBytes - 1, ""},
      {"at-limit", 0, "Archivio troppo grande; originale conservato"},
      {"folder", 0, "Percorso archivio non regolare; non viene sostituito"},
      {"link", 0, "Percorso archivio non regolare; non viene sostituito"},
      {"fifo", 0, "Percorso archivio non regolare; non viene sostituito"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_raw(dir / c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().text();
    // Presence is compared first because value() below needs a text to be there. For "missing"
    // both sides are false and the size check is skipped.
    ASSERT_EQ(result->has_value(), c.size.has_value());
    if (c.size) {
      EXPECT_EQ(result->value().size(), *c.size);
    }
  }
}

TEST(ReadRaw, MetadataFailureUsesTheStoreMessageForm) {
  TempDir dir;
  write_file(dir / "file", "x");
  // A path through a regular file: lstat fails with ENOTDIR, which is not "missing".
  const auto result = read_raw(dir / "file/child");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_io());
  EXPECT_EQ(result.error().code(), ENOTDIR);
  EXPECT_EQ(result.error().text(), "Lettura metadati: Not a directory. I file recuperabili sono conservati.");
}

TEST(ReadValid, PassesTheValidatorMessageThroughAndSkipsMissingFiles) {
  TempDir dir;
  write_file(dir / "doc", "bad");
  const Validator refuse = [](std::string_view) { return Status(Error::message("Archivio non valido: blocco")); };
  const Validator accept = [](std::string_view) { return ok_status(); };

  const auto refused = read_valid(dir / "doc", refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Archivio non valido: blocco");

  // The refusing validator is used on purpose: had it been called for the absent file, the result
  // would be an error.
  const auto missing = read_valid(dir / "nothing", refuse);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  const auto accepted = read_valid(dir / "doc", accept);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->value(), "bad");
}

TEST(RecoverableFiles, KeepsLongerNamesWithTheDocumentPrefixInByteOrder) {
  TempDir dir;
  // The near misses are the document itself, which is not longer than the prefix, a name one
  // letter short, and one that differs only in its capital W.
  for (const char* name : {"workspace-v1.json", "workspace-v1.json.primary.1-2-3.tmp", "workspace-v1.json.bak",
                           "workspace-v1.json.workspace-v1.json.9-9-9.preserved", "workspace.lock",
                           "workspace-v1.jso", "other.json", "Workspace-v1.json.bak"}) {
    write_file(dir / name, "x");
  }
  ASSERT_EQ(::mkdir((dir / "assets").c_str(), 0700), 0);

  const auto files = recoverable_files(dir.path());
  ASSERT_TRUE(files.ok()) << files.error().text();
  // After the shared "workspace-v1.json." the order is settled by 'b', 'p' and 'w'.
  EXPECT_EQ(*files, (std::vector<std::string>{"workspace-v1.json.bak", "workspace-v1.json.primary.1-2-3.tmp",
                                              "workspace-v1.json.workspace-v1.json.9-9-9.preserved"}));
}

TEST(RecoverableFiles, MissingDirectoryIsAFileError) {
  TempDir dir;
  // The opening step fails before any listing, hence "Lettura directory" and not "Elenco file
  // recuperabili".
  const auto files = recoverable_files(dir / "absent");
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().text(),
            "Lettura directory: No such file or directory. I file recuperabili sono conservati.");
}

TEST(StoreUnique, HasThreeDecimalPartsAndNeverRepeats) {
  const std::string first = store_unique();
  const std::string second = store_unique();
  const std::regex form("([0-9]+)-([0-9]+)-([0-9]+)");
  // The matches point into `first`, so that string must outlive them.
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(first, parts, form)) << first;
  EXPECT_EQ(parts[1].str(), std::to_string(::getpid()));
  // Both names carry the same process id and may carry the same time, so the counter is what
  // guarantees the difference.
  EXPECT_NE(first, second);
}

TEST(WriteNewFile, CreatesAPrivateFileAndNeverTouchesAnExistingOne) {
  TempDir dir;
  ASSERT_TRUE(write_new_file(dir / "new", "bytes").ok());
  EXPECT_EQ(read_file(dir / "new"), "bytes");
  struct stat meta {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &meta), 0);
  // The usual umask clears only group and other bits, which 0600 does not have, so the mode
  // arrives unchanged.
  EXPECT_EQ(meta.st_mode & 0777, 0600u);

  const Status again = write_new_file(dir / "new", "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "Creazione file: File exists. I file recuperabili sono conservati.");
  // Checks more than the absence of a write: a guard set up before the failed creation would have
  // deleted this file.
  EXPECT_EQ(read_file(dir / "new"), "bytes");
}

TEST(Preserve, CopiesRegularFilesSkipsMissingOnesAndRefusesOthers) {
  TempDir dir;
  write_file(dir / "workspace-v1.json.bak", "damaged");
  ASSERT_TRUE(preserve(dir.path(), "workspace-v1.json.bak").ok());
  // The unique part cannot be predicted, so the copy is found by what surrounds it: document name,
  // original name and ".preserved".
  const auto kept = names_like(dir.path(), "workspace-v1.json.workspace-v1.json.bak.", ".preserved");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(dir / kept[0]), "damaged");
  EXPECT_EQ(read_file(dir / "workspace-v1.json.bak"), "damaged");

  // Taken after the first copy exists, so the comparison covers that copy too and would reveal any
  // stray file from the second call.
  const auto before = testing::snapshot(dir.path());
  ASSERT_TRUE(preserve(dir.path(), "workspace-v1.json").ok());
  EXPECT_EQ(testing::snapshot(dir.path()), before) << "a missing file needs no copy";

  // A directory under the document's name turns the missing case into an entry that exists but is
  // not regular.
  ASSERT_EQ(::mkdir((dir / "workspace-v1.json").c_str(), 0700), 0);
  const Status refused = preserve(dir.path(), "workspace-v1.json");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Il file sospetto non è regolare: recupero manuale necessario");
}

TEST(FileError, NamesTheOperationThenTheSystemText) {
  const Error error = file_error("Sostituzione backup", EACCES);
  EXPECT_TRUE(error.is_io());
  EXPECT_EQ(error.code(), EACCES);
  EXPECT_EQ(error.text(), "Sostituzione backup: Permission denied. I file recuperabili sono conservati.");
}

}  // namespace
}  // namespace velmora::storage
