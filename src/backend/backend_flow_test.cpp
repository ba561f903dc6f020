// Whole flows through the command table over the real backend: first start, patches and lessons,
// reopening, exit, the selection file, the plain store and its migration, recovery from ".bak",
// and the lock that poisons.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "backend/backend_fixture.h"

namespace velmora::backend::testing {
namespace {

namespace fs = std::filesystem;
using incremental::testing::patch;

class BackendFlowTest : public ::testing::Test {
 protected:
  // Two levels below the temporary root, and the fixture creates neither. Tests that need files in
  // place before the backend starts must call create_directories themselves.
  std::string data() const { return (tmp_.path() / "data" / "com.velmoranotes.prototype").string(); }
  std::string in_data(const std::string& name) const { return (fs::path(data()) / name).string(); }
  std::string default_archive() const { return in_data("Il mio quaderno.velmoranotes"); }

  // First start: the default archive from the starter notebook; answers the SessionLoad.
  Json first_start(Session& s, const std::string& text = "Primo testo") {
    // initialRaw is the notebook as JSON text inside a JSON string, hence the dump() here and the
    // second parse when a test reads "raw" back from the answer.
    return s.ok("load_workspace", {{"initialRaw", starter(text).dump()}});
  }

  // A Session is local to a test body, so it is destroyed, with its backend and threads, before
  // this folder object is.
  TempDir tmp_;
};

TEST_F(BackendFlowTest, FirstStartCreatesTheDefaultArchiveAndSelectsIt) {
  Session s(data());
  EXPECT_EQ(s.ok("startup_archive"), Json(nullptr));
  const Json loaded = first_start(s);
  ASSERT_TRUE(loaded.is_object());
  EXPECT_TRUE(loaded["session"].is_string());
  EXPECT_FALSE(loaded["session"].get<std::string>().empty());
  const Json raw = parse_json(loaded["raw"].get<std::string>()).value();
  EXPECT_EQ(raw["id"], "lesson-a");
  EXPECT_EQ(raw["navigation"]["lazy"], true);
  EXPECT_EQ(raw["navigation"]["documents"], Json::object());  // other lessons come lazily

  // canonical() resolves symbolic links in the temporary path, as the backend's answer does. It
  // also throws when the file does not exist, so the test fails here if no archive was created.
  const fs::path archive_path = fs::canonical(default_archive());
  // Comparing the whole object means that an added, missing or renamed key fails the test, not
  // just a changed value.
  EXPECT_EQ(loaded["info"], (Json{{"kind", "sqlite"},
                                  {"path", archive_path.string()},
                                  {"schemaVersion", 5},
                                  {"encrypted", false},
                                  {"locked", false},
                                  {"cleanupPending", false},
                                  {"legacyCleanupDetected", false}}));
  struct stat st {};
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; 0700 leaves access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The selection file is compared as exact text: compact, archiveId before path. The path passes
  // through Json so that its quoting matches whatever the temporary folder is called.
  EXPECT_EQ(read_file(in_data("active-archive.json")),
            "{\"archiveId\":\"archive-one\",\"path\":" + Json(archive_path.string()).dump() + "}");
  // Resolved: the remembered path is no longer offered.
  EXPECT_EQ(s.ok("startup_archive"), Json(nullptr));
}

TEST_F(BackendFlowTest, FirstStartWithoutStarterCreatesNothing) {
  Session s(data());
  EXPECT_EQ(s.err("load_workspace"), "Documento iniziale assente: usa Nuovo archivio");
  // is_empty() throws for a missing directory, so this also shows that the data directory itself
  // exists after the refusal, with no archive or selection file in it.
  EXPECT_TRUE(fs::is_empty(data()));
  // A later call with the starter still succeeds.
  EXPECT_TRUE(first_start(s).is_object());
}

TEST_F(BackendFlowTest, PatchesThenLessonsThenReopeningInANewProcess) {
  std::string archive_digest;
  {
    // The block ends the first Session before the second one opens the same directory; the digest
    // is declared outside so that it can be compared afterwards.
    Session s(data());
    const std::string session = first_start(s)["session"];
    s.ok("save_patch", at(session, 1, {{"raw", patch(nullptr, {lesson_b("Testo salvato")})}}));
    EXPECT_EQ(s.ok("load_lesson", at(session, 1, {{"id", "lesson-b"}}))["blocks"][0]["content"]["content"][0]["content"]
                  [0]["text"],
              "Testo salvato");
    // A stale revision and an old session are refused and change nothing.
    archive_digest = file_digest(default_archive());
    // Each refusal has one thing wrong: here revision 1 is already taken, next the session is
    // unknown although 2 would be the following revision, then a read names revision 0 while 1 is
    // the saved one.
    EXPECT_EQ(s.err("save_patch", at(session, 1, {{"raw", patch(nullptr, {lesson_b("Perso")})}})), kGeneration);
    EXPECT_EQ(s.err("save_patch", at("altra", 2, {{"raw", patch(nullptr, {lesson_b("Perso")})}})), kGeneration);
    EXPECT_EQ(s.err("load_lesson", at(session, 0, {{"id", "lesson-b"}})), kGeneration);
    EXPECT_EQ(file_digest(default_archive()), archive_digest);
    // A whole-notebook save is not how an incremental archive is written.
    EXPECT_EQ(s.err("save_workspace", at(session, 2, {{"raw", starter().dump()}})), kUnknown);
    // Exit: only the last saved session and revision may leave.
    EXPECT_EQ(s.err("exit_after_save", at(session, 0)), kGeneration);
    EXPECT_EQ(s.err("exit_after_save", at("", 0)), kGeneration);
    // A refused exit must leave the lifecycle where it was; had it moved on, the window could
    // close on a revision that was not saved.
    EXPECT_EQ(s.lifecycle().state(), CloseState::kIdle);
    EXPECT_EQ(s.ok("exit_after_save", at(session, 1)), Json(nullptr));
    EXPECT_EQ(s.lifecycle().state(), CloseState::kExitApproved);
  }
  // Checked again after the Session is gone: neither the refused commands since the digest was
  // taken nor closing the archive changed the file.
  EXPECT_EQ(file_digest(default_archive()), archive_digest);
  Session again(data());
  // Here the path is offered, unlike in the first process after loading: the selection file names
  // an archive and this Session has not opened it yet.
  EXPECT_EQ(again.ok("startup_archive"), Json(fs::canonical(default_archive()).string()));
  const Json loaded = again.ok("load_workspace");  // no starter needed: the selection names the archive
  const std::string session = loaded["session"];
  // Revisions count from zero again after a load, so 0 is now the current one even though the text
  // was saved as revision 1 in the earlier process.
  EXPECT_EQ(again.ok("load_lesson", at(session, 0, {{"id", "lesson-b"}}))["blocks"][0]["content"]["content"][0]["content"]
                [0]["text"],
            "Testo salvato");
}

// The page loaded again in the same process (a reload, a restarted web process) asks for the
// workspace again and counts its revisions from zero: it gets a session of its own, saves and
// leaves with it, and finds everything the earlier page saved.
TEST_F(BackendFlowTest, APageLoadedAgainGetsItsOwnSessionAndKeepsWhatWasSaved) {
  Session s(data());
  const std::string first = first_start(s)["session"];
  s.ok("save_patch", at(first, 1, {{"raw", patch(nullptr, {lesson_b("Prima pagina")})}}));
  s.ok("save_patch", at(first, 2, {{"raw", patch(nullptr, {lesson_b("Prima pagina, ancora")})}}));

  // The page sends its starter on a reload too. An archive already exists, so the starter must not
  // replace it, as the lesson read below confirms.
  const Json loaded = s.ok("load_workspace", {{"initialRaw", starter().dump()}});
  const std::string second = loaded["session"];
  EXPECT_NE(second, first);
  EXPECT_EQ(s.ok("load_lesson", at(second, 0, {{"id", "lesson-b"}}))["blocks"][0]["content"]["content"][0]["content"][0]
                ["text"],
            "Prima pagina, ancora");
  // Revision 1 is accepted although the first page had reached 2, because the count belongs to the
  // session.
  s.ok("save_patch", at(second, 1, {{"raw", patch(nullptr, {lesson_b("Seconda pagina")})}}));
  // The earlier page can no longer write over the new one.
  EXPECT_EQ(s.err("save_patch", at(first, 3, {{"raw", patch(nullptr, {lesson_b("Vecchia")})}})), kGeneration);
  // This is exactly the last revision the first page saved, so the refusal comes from its
  // superseded session and not from the number.
  EXPECT_EQ(s.err("exit_after_save", at(first, 2)), kGeneration);
  EXPECT_EQ(s.ok("exit_after_save", at(second, 1)), Json(nullptr));
  EXPECT_EQ(s.lifecycle().state(), CloseState::kExitApproved);
}

TEST_F(BackendFlowTest, SearchAndRebuildFollowTheSession) {
  Session s(data());
  const std::string session = first_start(s)["session"];
  s.ok("save_patch", at(session, 1, {{"raw", patch(nullptr, {lesson_b("Fotosintesi clorofilliana")})}}));
  // The query is the start of "Fotosintesi" in lower case, so a hit needs matching by prefix and
  // without regard to case.
  const Json search = {{"query", "fotosin"}, {"offset", 0}, {"limit", 10}};
  Json page = s.ok("search_archive", at(session, 1, search));
  // ASSERT stops the test on an empty page, before the next line reads its first item.
  ASSERT_EQ(page["total"], 1) << page.dump();
  EXPECT_EQ(page["items"][0]["lessonId"], "lesson-b");
  EXPECT_EQ(s.err("search_archive", at(session, 0, search)), kGeneration);
  EXPECT_EQ(s.err("rebuild_search", at("altra", 1)), kGeneration);
  // The rebuild takes the current revision and does not use one up: the search after it still
  // passes 1 and the next patch is 2.
  EXPECT_EQ(s.ok("rebuild_search", at(session, 1)), Json(nullptr));
  page = s.ok("search_archive", at(session, 1, search));
  EXPECT_EQ(page["total"], 1);
  // The session goes on after the rebuild.
  s.ok("save_patch", at(session, 2, {{"raw", patch(nullptr, {lesson_b("Altro argomento")})}}));
  // Zero hits show that the patch removed the lesson's old words from the index, and that the
  // rebuilt index still follows saves.
  EXPECT_EQ(s.ok("search_archive", at(session, 2, search))["total"], 0);
}

TEST_F(BackendFlowTest, BadSelectionFilesAreRefusedAndKeptUntouched) {
  struct Case {
    const char* name;
    std::string content;
    std::string text;
  };
  // A well-formed selection that can be lengthened with trailing spaces, which JSON allows. Only
  // the size then decides the outcome: 32769 bytes are refused below and 32768 are read.
  const std::string padded = "{\"path\":\"/nessuno/qui.velmoranotes\"}";
  // The expected texts tell three failures apart: content that does not parse, a file over the
  // size limit (40 * 1024 is 40960 bytes), and valid JSON with no string under "path", which
  // includes an array.
  const std::vector<Case> cases = {
      {"garbage", "non è json", "Selezione archivio non leggibile; usa Apri archivio"},
      {"40 KB", std::string(40 * 1024, ' '), "Selezione archivio non valida; usa Apri archivio"},
      {"one byte over", padded + std::string(32769 - padded.size(), ' '), "Selezione archivio non valida; usa Apri archivio"},
      {"path not a string", "{\"path\":3}", "Percorso ultimo archivio assente"},
      {"no path", "{\"archiveId\":\"x\"}", "Percorso ultimo archivio assente"},
      {"array", "[]", "Percorso ultimo archivio assente"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round's Session was destroyed at the end of the loop body, so the directory can
    // be removed and rebuilt without a backend still using it.
    fs::remove_all(data());
    fs::create_directories(data());
    { std::ofstream(in_data("active-archive.json"), std::ios::binary) << c.content; }
    // Taken before the Session is constructed, so a write made while the backend starts would
    // count as a change too.
    const auto before = digests(data());
    Session s(data());
    EXPECT_EQ(s.err("startup_archive"), c.text);
    // Offering a starter must not get round the bad selection: creating a default archive here
    // would silently replace the user's remembered choice.
    EXPECT_EQ(s.err("load_workspace", {{"initialRaw", starter().dump()}}), c.text);
    EXPECT_EQ(digests(data()), before);
  }
  // Exactly 32768 bytes is read: the archive it names does not exist, which is another error.
  fs::remove_all(data());
  fs::create_directories(data());
  { std::ofstream(in_data("active-archive.json"), std::ios::binary) << padded + std::string(32768 - padded.size(), ' '); }
  Session s(data());
  // startup_archive hands back the remembered path without requiring the file to be there; the
  // test created nothing at that place.
  EXPECT_EQ(s.ok("startup_archive"), Json("/nessuno/qui.velmoranotes"));
}

TEST_F(BackendFlowTest, UnwritableDataDirectoryLosesNothing) {
  // Only the parent is created. The next line puts a regular file where the data directory should
  // be, so nothing can be created below it.
  fs::create_directories(tmp_.path() / "data");
  { std::ofstream(tmp_.path() / "data" / "com.velmoranotes.prototype") << "un file, non una cartella"; }
  const auto before = digests(tmp_.path());
  Session s(data());
  // The backend passes on the system's own text for ENOTDIR, so the expectation is taken from
  // strerror and not written out.
  EXPECT_EQ(s.err("load_workspace", {{"initialRaw", starter().dump()}}), std::strerror(ENOTDIR));
  EXPECT_EQ(digests(tmp_.path()), before);
}

TEST_F(BackendFlowTest, ArgumentAndBodyErrorsNeverReachTheBackend) {
  Session s(data());
  const std::string session = first_start(s)["session"];
  // Taken after the first start, so the digests cover a real archive and selection file that a
  // wrongly accepted command could alter.
  const auto before = digests(data());
  struct Case {
    const char* name;
    std::string command;
    std::string body;
    std::string text;
  };
  // The bodies are written by hand and sent with raw(), so malformed input reaches the dispatcher
  // unchanged. The session "s" does not exist, yet the expected texts are about arguments: those
  // are checked before the session.
  const std::vector<Case> cases = {
      {"unknown command", "drop_everything", "{}", "Comando sconosciuto: drop_everything"},
      {"missing member", "save_patch", R"({"session":"s","revision":1})",
       "invalid args `raw` for command `save_patch`: missing"},
      {"mistyped member", "load_lesson", R"({"id":1,"session":"s","revision":1})",
       "invalid args `id` for command `load_lesson`: expected a string"},
      {"negative revision", "save_patch", R"({"raw":"{}","session":"s","revision":-1})",
       "invalid args `revision` for command `save_patch`: expected a non-negative integer"},
      {"invalid UTF-8", "save_patch", "{\"raw\":\"\xff\",\"session\":\"s\",\"revision\":1}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = s.raw(c.command, "application/json", c.body);
    EXPECT_GE(reply.status, 400);
    // An empty text means that only the failing status is required, as for the invalid UTF-8 case,
    // whose wording is not fixed here.
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, c.text);
    }
  }
  // An oversized patch is refused by the archive, which says why.
  EXPECT_EQ(s.err("save_patch", at(session, 1, {{"raw", std::string(32'000'001, ' ')}})),
            "Operazione incrementale non valida o oltre 32 MB");
  // Covers the table's cases and the oversized patch together. None of them used up revision 1
  // either, so the save below can still take it.
  EXPECT_EQ(digests(data()), before);
  // The session still works.
  s.ok("save_patch", at(session, 1, {{"raw", patch(nullptr, {lesson_b("Dopo gli errori")})}}));
}

TEST_F(BackendFlowTest, PlainStoreIsUsedThenMigratedIntoAnArchive) {
  fs::create_directories(data());
  { std::ofstream(in_data("workspace-v1.json"), std::ios::binary) << starter("Dal file").dump(); }
  Session s(data());
  // Both a starter and a plain store are available, and the store wins: the kind is "legacy" and
  // no default archive appears beside it.
  Json loaded = s.ok("load_workspace", {{"initialRaw", starter().dump()}});
  EXPECT_EQ(loaded["info"]["kind"], "legacy");
  EXPECT_EQ(loaded["info"]["path"], in_data("workspace-v1.json"));
  EXPECT_FALSE(fs::exists(default_archive()));
  std::string session = loaded["session"];
  // Patches and single lessons exist only for an archive. The plain store is written whole with
  // save_workspace, the reverse of what an incremental archive accepts.
  EXPECT_EQ(s.err("save_patch", at(session, 1, {{"raw", "{}"}})), "Archivio non aperto");
  EXPECT_EQ(s.err("load_lesson", at(session, 1, {{"id", "lesson-b"}})), "Archivio non aperto");
  s.ok("save_workspace", at(session, 1, {{"raw", starter("Salvato nel file").dump()}}));
  // Revision 1 was taken by the line above, so repeating it is refused. The plain store answers
  // its own text here, not kGeneration.
  EXPECT_EQ(s.err("save_workspace", at(session, 1, {{"raw", starter("Vecchio").dump()}})),
            "Sessione o revisione obsoleta: scrittura rifiutata");

  // Migration needs the saved session; a cancelled dialog prepares nothing.
  const std::string target = (tmp_.path() / "Migrato.velmoranotes").string();
  // No dialog answer is given, which counts as a cancelled choice: the command succeeds with null
  // and there is no token to activate.
  EXPECT_EQ(s.ok("archive_action", at(session, 1, {{"kind", "migrate"}})), Json(nullptr));
  EXPECT_EQ(s.err("archive_action", at(session, 0, {{"kind", "migrate"}}), target),
            "La revisione salvata non corrisponde alla chiusura");
  const Json prepared = s.ok("archive_action", at(session, 1, {{"kind", "migrate"}}), target);
  EXPECT_EQ(prepared["alreadyOpen"], false);
  // The prepared notebook holds the text saved at revision 1, not the "Dal file" the store started
  // with, so migration carries the latest save.
  EXPECT_EQ(parse_json(prepared["raw"].get<std::string>()).value()["blocks"][0]["content"]["content"][0]["content"][0]["text"],
            "Salvato nel file");
  EXPECT_EQ(s.ok("archive_info")["kind"], "legacy");  // nothing switched before activation
  // A wrong token is refused without dropping the prepared candidate: the next line activates it
  // with the right one.
  EXPECT_EQ(s.err("activate_archive", at(session, 1, {{"token", "vecchio"}})), "Token archivio non valido");
  loaded = s.ok("activate_archive", at(session, 1, {{"token", prepared["token"]}}));
  EXPECT_EQ(loaded["info"]["kind"], "sqlite");
  EXPECT_EQ(loaded["info"]["path"], fs::canonical(target).string());
  // Activation also rewrites the selection file, so the next start opens the migrated archive and
  // not the plain store.
  EXPECT_EQ(parse_json(read_file(in_data("active-archive.json"))).value()["path"], fs::canonical(target).string());
  EXPECT_EQ(s.err("archive_action", at(loaded["session"], 0, {{"kind", "migrate"}}), target),
            "L’archivio corrente è già SQLite");
}

TEST_F(BackendFlowTest, MigrationOntoAnotherFileOverwritesNothing) {
  // An archive with other content exists where the migration is pointed.
  const std::string other = (tmp_.path() / "Altro.velmoranotes").string();
  {
    // A separate data directory keeps this Session's selection file away from the one under test,
    // and the block closes it before the migration runs.
    Session creator((tmp_.path() / "other-data").string());
    const std::string session = creator.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"];
    // Preparing a new archive already writes its file, so no activation is needed for the target
    // to exist. Its own archive id and text make it different from the source.
    creator.ok("archive_action", at(session, 0, {{"kind", "new"}, {"raw", starter("Altro", "archive-two").dump()}}),
               other);
  }
  fs::create_directories(data());
  { std::ofstream(in_data("workspace-v1.json"), std::ios::binary) << starter("Dal file").dump(); }
  Session s(data());
  const std::string session = s.ok("load_workspace")["session"];
  // Taken after loading, so files written by the load do not count. It spans the whole temporary
  // root and so covers the plain store and the other archive alike.
  const auto before = digests(tmp_.path());
  EXPECT_EQ(s.err("archive_action", at(session, 0, {{"kind", "migrate"}}), other),
            "Destinazione esistente diversa dalla sorgente; nessun file sovrascritto");
  EXPECT_EQ(digests(tmp_.path()), before);
}

TEST_F(BackendFlowTest, RestoreFromTheBakCopyBringsBackThePreviousSave) {
  Session s(data());
  std::string session = first_start(s)["session"];
  s.ok("save_patch", at(session, 1, {{"raw", patch(nullptr, {lesson_b("Prima versione")})}}));
  // The checkpoint before this patch holds the first version.
  s.ok("save_patch", at(session, 2, {{"raw", patch(nullptr, {lesson_b("Seconda versione")})}}));
  // Inspection only reports. The zero images in its message match the starter, which is built
  // without one.
  const Json recovery = s.ok("inspect_recovery");
  EXPECT_EQ(recovery["backupAvailable"], true);
  EXPECT_EQ(recovery["message"],
            "Backup SQLite verificato: 0 immagini, 0 ancoraggi. Identità archivio confrontata. Il ripristino conserva "
            "il database sospetto e i suoi journal.");
  EXPECT_TRUE(std::find(recovery["files"].begin(), recovery["files"].end(), "Il mio quaderno.velmoranotes.bak") !=
              recovery["files"].end());

  // No session or revision is passed: a restore replaces the open notebook and answers a new
  // session, which is why the lesson is then read at revision 0.
  const Json restored = s.ok("restore_workspace");
  session = restored["session"];
  EXPECT_EQ(s.ok("load_lesson", at(session, 0, {{"id", "lesson-b"}}))["blocks"][0]["content"]["content"][0]["content"][0]
                ["text"],
            "Prima versione");
  // The replaced file is kept beside the archive.
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(data())) {
    // Only the ending is checked, since the rest of the kept file's name is not something this
    // test relies on.
    kept = kept || entry.path().filename().string().ends_with(".preserved");
  }
  EXPECT_TRUE(kept);
  // Leaving the password out, as above, is accepted for a plain archive; an empty one is an
  // argument error and must not be read as "no password".
  EXPECT_EQ(s.err("restore_workspace", {{"password", ""}}), "Password non valida");
}

TEST_F(BackendFlowTest, NewAndCopyThroughArchiveActionWithADialogPath) {
  Session s(data());
  const std::string session = first_start(s)["session"];
  const std::string copy = (tmp_.path() / "Copia").string();  // the extension is added
  const Json copied = s.ok("archive_action", at(session, 0, {{"kind", "copy"}}), copy);
  // A copy leaves the open archive in use, so there is no candidate and no token, unlike "new"
  // just below.
  EXPECT_EQ(copied["token"], nullptr);
  EXPECT_EQ(copied["path"], copy + ".velmoranotes");
  EXPECT_EQ(copied["report"]["blocks"], 2);
  EXPECT_TRUE(fs::exists(copy + ".velmoranotes"));

  const std::string fresh = (tmp_.path() / "Nuovo.velmoranotes").string();
  // The dialog would answer a path, but without "raw" there is no notebook to put in the new
  // archive, so the request fails.
  EXPECT_EQ(s.err("archive_action", at(session, 0, {{"kind", "new"}}), fresh), "Documento iniziale assente");
  const Json prepared =
      s.ok("archive_action", at(session, 0, {{"kind", "new"}, {"raw", starter("Nuovo", "archive-new").dump()}}), fresh);
  // The token must be real here: the later refusal to activate it proves something only if it once
  // named a prepared archive.
  ASSERT_TRUE(prepared["token"].is_string());
  // Opening the file that is already open prepares nothing.
  const Json same = s.ok("archive_action", at(session, 0, {{"kind", "open"}}), default_archive());
  EXPECT_EQ(same["alreadyOpen"], true);
  EXPECT_EQ(same["token"], nullptr);
  // That preparation discarded the earlier candidate.
  EXPECT_EQ(s.err("activate_archive", at(session, 0, {{"token", prepared["token"]}})), "Nessun archivio preparato");
  EXPECT_EQ(s.err("cleanup_plaintext", {{"consent", true}, {"cleanupFiles", Json::array({copy})}}),
            std::string(diagnostics::kCleanupPlaintextText));
  EXPECT_TRUE(fs::exists(copy + ".velmoranotes"));
  // The list names the open default archive alone: neither the copy nor the new archive prepared
  // earlier is in it.
  EXPECT_EQ(s.ok("plaintext_copies"), Json::array({fs::canonical(default_archive()).string()}));
}

TEST_F(BackendFlowTest, PoisonedLockAnswersTheUnknownTextForEveryLaterCommand) {
  Session s(data());
  first_start(s);
  (void)s.storage().access([](Backend&) -> Result<Json> { throw std::runtime_error("guasto"); });
  // The exception thrown inside access() does not escape to the test; it marks the lock as
  // poisoned. From then on even load_workspace is refused, so a reload cannot carry on with a
  // half-changed backend.
  EXPECT_EQ(s.err("archive_info"), kUnknown);
  EXPECT_EQ(s.err("load_workspace"), kUnknown);
}

TEST_F(BackendFlowTest, ABackupSchedulerThatThrowsNeitherFailsTheSaveNorPoisonsTheLock) {
  // Overrides schedule() alone, with the error std::thread raises when the system cannot start
  // another thread.
  struct Throwing : BackupPort {
    void schedule(const backups::Source&) override {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  };
  Session s(data(), std::make_shared<Throwing>());
  const std::string session = first_start(s)["session"];
  // ok() requires status 200, so an exception from the scheduler that reached the reply would fail
  // the test here.
  s.ok("save_patch", at(session, 1, {{"raw", patch(nullptr, {lesson_b("Salvata comunque")})}}));
  EXPECT_FALSE(s.storage().poisoned());
  // Reading back through the same backend shows that the patch was kept and that commands still
  // get past the lock.
  const Json lesson = s.ok("load_lesson", at(session, 1, {{"id", "lesson-b"}}));
  EXPECT_EQ(lesson["blocks"][0]["content"]["content"][0]["content"][0]["text"], "Salvata comunque");
}

}  // namespace
}  // namespace velmora::backend::testing
