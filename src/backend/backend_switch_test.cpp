// The guard of every switch and the preconditions of each preparation kind, each refusal
// leaving every file as it was; and activation of a candidate whose file was replaced.
#include <filesystem>
#include <fstream>

#include "backend/backend_fixture.h"

namespace velmora::backend::testing {
namespace {

namespace fs = std::filesystem;

// The data folder holds just a backup of the plain store, so no archive is ever open here. Each
// request therefore has to stop at a precondition, and the exact text shows which check answered.
TEST(BackendSwitchTest, PreconditionsRefuseBeforeTouchingAnything) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  // An ofstream does not create missing parent folders; without this the backup would silently not
  // be written and the load below would meet an empty store.
  fs::create_directories(data);
  { std::ofstream(data + "/workspace-v1.json.bak", std::ios::binary) << starter().dump(); }
  Session s(data);
  // Only a ".bak" of the plain store: still the plain store, nothing created, recovery needed.
  EXPECT_EQ(s.err("load_workspace", {{"initialRaw", starter().dump()}}),
            "Archivio principale assente; esistono backup o file temporanei. Recupero esplicito necessario.");
  EXPECT_EQ(s.ok("archive_info")["kind"], "legacy");
  EXPECT_FALSE(fs::exists(data + "/Il mio quaderno.velmoranotes"));

  // The failed load gave no session, so this stays default-constructed. Paired with revision 0 it
  // passes the switch guard, which lets the cases below reach the check of their own kind.
  const std::string session;  // no session was handed out
  const std::string target = tmp.file("Nuovo.velmoranotes");
  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  // No case has an open archive, so the texts also fix the order of checks. Encrypting with
  // matching passwords but no consent reports the consent, not the archive; a copy under a wrong
  // session reports the session, though with the right one it would ask for the migration.
  const std::vector<Case> cases = {
      {"copy without archive", at(session, 0, {{"kind", "copy"}}), "Migra prima il JSON per creare una copia SQLite"},
      {"encrypt without consent", at(session, 0, {{"kind", "encrypt"}, {"password", "p"}, {"confirmation", "p"}}),
       "Conferma esplicita richiesta"},
      {"encrypt without archive",
       at(session, 0, {{"kind", "encrypt"}, {"consent", true}, {"password", "p"}, {"confirmation", "p"}}),
       "Archivio non aperto"},
      {"decrypt without archive", at(session, 0, {{"kind", "decrypt"}, {"consent", true}}), "Archivio non aperto"},
      {"wrong session", at("altra", 0, {{"kind", "copy"}}), "Sessione di cambio archivio non valida"},
      {"wrong revision", at(session, 4, {{"kind", "open"}}), "Sessione di cambio archivio non valida"},
  };
  // Taken over the whole temporary folder rather than the data folder alone, because the target
  // lies outside the data folder.
  const auto before = digests(tmp.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.err("archive_action", c.args, target), c.text);
  }
  EXPECT_EQ(s.err("plaintext_copies"), "Archivio non aperto");
  EXPECT_EQ(s.err("search_archive", at(session, 0, {{"query", "x"}, {"offset", 0}, {"limit", 10}})),
            "La ricerca persistente richiede un archivio SQLite.");
  EXPECT_EQ(s.err("rebuild_search", at(session, 0)), "La ricostruzione richiede un archivio SQLite.");
  EXPECT_EQ(digests(tmp.path()), before);
  EXPECT_FALSE(fs::exists(target));
}

// The two refused calls each change one half of the accepted pair, the session or the revision, so
// both halves are shown to be compared.
TEST(BackendSwitchTest, BeforeAnySessionOnlyTheEmptyPairMayLeave) {
  TempDir tmp;
  Session s(tmp.file("data"));
  EXPECT_EQ(s.err("exit_after_save", at("x", 0)), "Sessione di cambio archivio non valida");
  EXPECT_EQ(s.err("exit_after_save", at("", 1)), "Sessione di cambio archivio non valida");
  EXPECT_EQ(s.ok("exit_after_save", at("", 0)), Json(nullptr));
  EXPECT_FALSE(fs::exists(tmp.file("data")));  // leaving creates nothing
}

// The replacement has the same bytes under the same name, so a comparison of path or content alone
// would not notice it.
TEST(BackendSwitchTest, CandidateReplacedOnDiskStaysPreparedAndIsNotActivated) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  Session s(data);
  const std::string session = s.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"];
  const std::string fresh = tmp.file("Nuovo.velmoranotes");
  const Json prepared =
      s.ok("archive_action", at(session, 0, {{"kind", "new"}, {"raw", starter("Nuovo", "archive-new").dump()}}), fresh);
  // Fatal on purpose: the activations below mean nothing without a token.
  ASSERT_TRUE(prepared["token"].is_string());
  // Another program replaces the file under the same name.
  fs::rename(fresh, tmp.file("spostato.velmoranotes"));
  // The rename carried the prepared file itself to the other name; the copy is a new file with
  // equal content.
  fs::copy_file(tmp.file("spostato.velmoranotes"), fresh);
  // Read after the preparation, so the later comparison isolates what the refused activation does
  // to the selection.
  const std::string selection = read_file(data + "/active-archive.json");
  EXPECT_EQ(s.err("activate_archive", at(session, 0, {{"token", prepared["token"]}})), kGeneration);
  EXPECT_EQ(read_file(data + "/active-archive.json"), selection);
  EXPECT_EQ(s.ok("archive_info")["path"], fs::canonical(data + "/Il mio quaderno.velmoranotes").string());
  // Still prepared: the token is known, the replacement is refused again.
  EXPECT_NE(s.err("activate_archive", at(session, 0, {{"token", prepared["token"]}})), "Nessun archivio preparato");
  // Cancelling forgets the token, and the text that the previous check excluded now appears.
  EXPECT_EQ(s.ok("cancel_prepared_archive"), Json(nullptr));
  EXPECT_EQ(s.err("activate_archive", at(session, 0, {{"token", prepared["token"]}})), "Nessun archivio preparato");
}

}  // namespace
}  // namespace velmora::backend::testing
