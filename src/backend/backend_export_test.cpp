// The notebook's Markdown export through the command table: it exports what was saved, asks an
// encrypted notebook's consent before anything (the folder dialog included), and never writes
// over an existing name or into the application's data.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "backend/backend_fixture.h"

namespace velmora::backend::testing {
namespace {

namespace fs = std::filesystem;
using incremental::testing::patch;

// Reads the file's bytes untranslated. A file that cannot be opened gives an empty string instead
// of a failure, so a missing text shows up only in the searches made on the result.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BackendExportTest : public ::testing::Test {
 protected:
  // The backend's folder sits one level below the temporary root and file() names paths beside it,
  // so an export to file(...) is outside the application's data while data() + "/Dentro" is
  // inside.
  std::string data() const { return (tmp_.path() / "data").string(); }
  std::string file(const std::string& name) const { return (tmp_.path() / name).string(); }
  TempDir tmp_;
};

TEST_F(BackendExportTest, ExportsTheSavedNotebookIntoANewFolderOnly) {
  Session s(data());
  const std::string session = s.ok("load_workspace", {{"initialRaw", starter("Testo della prima").dump()}})["session"];
  s.ok("save_patch", at(session, 1, {{"raw", patch(nullptr, {lesson_b("Testo *salvato*")})}}));
  const std::string out = file("Esportato");

  // Only the last saved revision exports: an editor with unsaved changes must save first.
  EXPECT_EQ(s.err("export_markdown", at(session, 0, {{"consent", false}}), out),
            "Esportazione rifiutata: attendi il salvataggio delle modifiche e riprova");
  // Passing nullopt makes ScriptedHost answer the dialog as cancelled. This goes through call() so
  // the raw body can be compared with "null".
  EXPECT_EQ(s.call("export_markdown", at(session, 1, {{"consent", false}}), std::nullopt).body, "null")
      << "a cancelled folder choice writes nothing";
  EXPECT_FALSE(fs::exists(out));

  const Json done = s.ok("export_markdown", at(session, 1, {{"consent", false}}), out);
  EXPECT_EQ(done["path"], fs::canonical(out).string());
  EXPECT_EQ(done["lessons"], 2);
  // The progress stays readable after the export: running is false and done equals total, two
  // lessons for the two in the starter.
  EXPECT_EQ(s.ok("export_progress"), (Json{{"running", false}, {"done", 2}, {"total", 2}}));
  std::string all;
  // The test fixes neither file names nor folder layout. It joins the Markdown files in whatever
  // order the iterator gives them and searches for texts that each lie within one lesson.
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().extension() == ".md") all += read(entry.path());
  }
  EXPECT_NE(all.find("Testo della prima"), std::string::npos) << all;
  // The C++ literal stands for a backslash before each asterisk: the lesson holds literal
  // asterisks, which unescaped would turn into emphasis in Markdown.
  EXPECT_NE(all.find("Testo \\*salvato\\*"), std::string::npos) << all;

  const auto before = digests(tmp_.path());
  EXPECT_EQ(s.err("export_markdown", at(session, 1, {{"consent", false}}), out),
            "Esportazione rifiutata: la destinazione esiste già; scegli un nuovo nome, nessun file sovrascritto");
  EXPECT_EQ(s.err("export_markdown", at(session, 1, {{"consent", false}}), data() + "/Dentro"),
            "Esportazione rifiutata: scegli una cartella fuori dai dati dell’applicazione");
  EXPECT_EQ(digests(tmp_.path()), before);
  // digests() records regular files only, so an empty folder left by the refused export would pass
  // the comparison above; this check catches it.
  EXPECT_FALSE(fs::exists(data() + "/Dentro"));
}

TEST_F(BackendExportTest, EncryptedNotebookNeedsConsentBeforeAnything) {
  const std::string encrypted = file("Cifrato.velmoranotes");
  Session s(data());
  std::string session = s.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"];
  s.ok("save_patch", at(session, 1, {{"raw", patch(nullptr, {lesson_b("Segreto")})}}));
  const Json prepared = s.ok("archive_action",
                             at(session, 1, {{"kind", "encrypt"}, {"consent", true}, {"password", "chiave"},
                                             {"confirmation", "chiave"}}),
                             encrypted);
  // Activation answers a new session whose revisions start from zero, which is why the exports
  // below pass 0 although revision 1 was saved before the conversion.
  session = s.ok("activate_archive", at(session, 1, {{"token", prepared["token"]}}))["session"];

  const std::string out = file("Chiaro");
  const auto before = digests(tmp_.path());
  // The refusal passes the masking of texts while a password is open: it explains itself.
  EXPECT_EQ(s.err("export_markdown", at(session, 0, {{"consent", false}}), out),
            "Esportazione rifiutata: conferma che i file esportati non saranno cifrati");
  EXPECT_EQ(digests(tmp_.path()), before);
  EXPECT_FALSE(fs::exists(out));

  // Only the consent differs from the refused call; session, revision and destination are the
  // same, so the refusal can have come from nothing else.
  const Json done = s.ok("export_markdown", at(session, 0, {{"consent", true}}), out);
  EXPECT_EQ(done["lessons"], 2);
  bool found = false;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    // The iterator also yields directories, so the type is checked before reading. One file
    // holding the decrypted text is enough.
    if (entry.is_regular_file() && read(entry.path()).find("Segreto") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace velmora::backend::testing
