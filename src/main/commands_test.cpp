/*
 * Drives the command table through dispatch() with a real backend on a temporary directory, while
 * a fake host supplies the window system. A test scripts the host's answers, sends a request with
 * call() or raw(), which wait for the reply, and compares status and text exactly. Work the
 * commands post to the main thread runs on the fake host's own thread, so a test drains that queue
 * before it reads the recorded calls. The selected interface language belongs to the whole process
 * and is put back after each fixture test.
 */
#include "main/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <sys/prctl.h>
#include <unistd.h>

#include <stdexcept>

#include <png.h>

#include "assets/assets.h"
#include "export/notebook_export.h"
#include "fixtures/sample_notebook.h"
#include "ui_language/ui_language.h"

namespace velmora {
namespace {

// The text expected from backend commands once a handler has thrown inside Storage::access.
const std::string kUnknown = diagnostics::coded(diagnostics::Code::kStorageUnknown);

// A main thread of its own and scripted window-system answers.
class FakeHost : public Host {
 public:
  // The thread starts running loop() at once, so the mutex, condition variable and queue it uses
  // must already be constructed; main_ is therefore the last member declared.
  FakeHost() : main_([this] { loop(); }) {}
  ~FakeHost() override {
    {
      // Setting the flag under the mutex keeps the loop from missing it between its check of the
      // condition and its wait, which would leave join() hanging.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The loop leaves only when its queue is empty, so tasks posted before destruction still run
    // before this returns.
    main_.join();
  }

  // A refused post returns an error and queues nothing, which is how a test imitates a window
  // whose main loop has ended. An accepted task runs later on main_, in posting order.
  Status post_main(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (refuse_posts) return Error::message("main loop gone");
    tasks_.push_back(std::move(task));
    wake_.notify_all();
    return ok_status();
  }
  void emit(const std::string& event) override { record("emit " + event); }
  void quit() override { record("quit"); }
  // The locale is read when the call runs, so the recorded name shows which language was selected
  // by then.
  void localize_menu() override { record("localize " + std::string(ui_language::kLocales[ui_language::selected()])); }
  void standard_paste() override { record("paste"); }
  // Each read is recorded, which lets a test prove that a retry did not touch the clipboard.
  Result<std::optional<clipboard::Captured>> read_clipboard() override {
    record("read clipboard");
    return clipboard_content;
  }
  Status write_clipboard(const std::string& image, const std::string& mime, const std::string& canvas) override {
    record("write " + mime + " " + std::to_string(image.size()) + " " + canvas);
    return ok_status();
  }
  // Requests go to `dialogs` and not to calls(), so tests can inspect titles and filters. The
  // default answer is empty and stands for a cancelled dialog. It locks the mutex itself because
  // `dialogs` is shared with the test thread.
  std::optional<std::string> run_dialog(const DialogRequest& request) override {
    std::lock_guard lock(mutex_);
    dialogs.push_back(request);
    return dialog_answer;
  }
  // The callback runs before this returns, on the calling thread, so a caller must not hold a lock
  // that its callback also takes.
  void snapshot_page(std::function<void(Result<notebook_export::Pixels>)> done) override {
    record("snapshot");
    done(page_pixels);
  }
  Status open_link(const std::string& link) override {
    record("open " + link);
    return link_answer;
  }

  // Returns a copy made under the lock, since the fake main thread may still be appending.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until every task posted so far has run.
  void drain() {
    // The queue is first in, first out with a single consumer, so once this marker task runs all
    // earlier ones have finished. Capturing the local promise by reference is fine because the
    // function waits for it. If posts are refused, the assertion returns early and the wait is
    // skipped.
    std::promise<void> done;
    ASSERT_TRUE(post_main([&] { done.set_value(); }).ok());
    done.get_future().wait();
  }

  // The scripted answers below are plain members that a test changes between requests. Call
  // helpers wait for each reply, so a new script applies from the next request on.
  bool refuse_posts = false;
  Result<std::optional<clipboard::Captured>> clipboard_content = std::optional<clipboard::Captured>();
  std::optional<std::string> dialog_answer;
  std::vector<DialogRequest> dialogs;
  Result<notebook_export::Pixels> page_pixels = Error::message("no page");
  Status link_answer = ok_status();

 private:
  // Takes the mutex, which is not recursive, so it must not be called with the mutex already held.
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        // An empty queue after the wait means stopping_ is set; with tasks left, the loop keeps
        // running them even while stopping.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the mutex released, because tasks call back into the host (emit, quit,
      // run_dialog), and those lock the same mutex. Holding it here would deadlock.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> calls_;
  bool stopping_ = false;
  std::thread main_;
};

// The command table keeps references to the host, storage, lifecycle and worker pool, so those
// members are declared before it and exist when it is built.
class CommandsTest : public ::testing::Test {
 protected:
  // The close callback posts its event instead of emitting it directly, so the event appears in
  // calls() only after the fake main thread has run it. Two workers let one request wait for the
  // main thread while another still has a thread.
  CommandsTest()
      : dir_(fresh_dir()),
        storage_(std::make_shared<Backend>((dir_ / "data").string())),
        lifecycle_([this] { (void)host_.post_main([this] { host_.emit(kSaveBeforeExitEvent); }); }),
        workers_(2),
        commands_(host_, storage_, lifecycle_, workers_, [] { return std::vector<std::string>{"it-IT", "en-US"}; }) {}
  // The language is process-wide state, so without this a test that picks Italian would change the
  // dialog titles a later test expects.
  ~CommandsTest() override {
    (void)ui_language::select("en-US");
    std::filesystem::remove_all(dir_);
  }
  // The process id separates test processes running in parallel and the counter separates fixtures
  // within one process, giving names such as commands_test.4711.0 and commands_test.4711.1.
  static std::filesystem::path fresh_dir() {
    static int counter = 0;
    auto dir = std::filesystem::temp_directory_path() /
               ("commands_test." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    return dir;
  }

  // Sends the arguments as JSON text, so they pass through the same parsing as a request from the
  // editor.
  Reply call(const std::string& name, const Json& args = Json::object()) {
    return raw(name, "application/json", args.dump());
  }
  // Blocks until the reply arrives, whichever thread gives it, which keeps the local promise alive
  // for the callback. A command that failed to answer would hang the test here. Used directly for
  // binary bodies and for text that is not valid JSON.
  Reply raw(const std::string& name, const std::string& type, std::string body) {
    std::promise<Reply> reply;
    commands_.dispatch(Request{name, type, std::move(body)}, [&](Reply r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
  }
  // Accepts any failing status, because most tests care about the text; those that distinguish a
  // refusal (4xx) from a failed operation (5xx) check the status themselves.
  static void expect_error(const Reply& reply, const std::string& text) {
    EXPECT_GE(reply.status, 400);
    EXPECT_EQ(reply.body, text);
  }
  // A command without a result answers the JSON text null, not an empty body, so the editor can
  // parse each successful JSON reply.
  static void expect_null(const Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, "null");
  }

  std::filesystem::path dir_;  // holds the backend's data directory and chosen files
  FakeHost host_;
  Storage storage_;
  Lifecycle lifecycle_;
  WorkerPool workers_;
  Commands commands_;
};

TEST_F(CommandsTest, EveryCommandOfTheTableIsRouted) {
  // The count is written out so that adding or removing a command has to be acknowledged here.
  EXPECT_EQ(command_names().size(), 44u);
  for (const auto name : command_names()) {
    // With no arguments every command answers (a value or an argument refusal), none is unknown.
    const Reply reply = call(std::string(name));
    // 404 is the reply for a name the table does not hold. Other refusals, such as a missing
    // argument, are accepted, since they show that the name found its entry.
    EXPECT_NE(reply.status, 404) << name << ": " << reply.body;
  }
}

TEST(CommandTable, NamesAreUniqueAndOnlyThePasswordCommandsCarrySecrets) {
  const auto& names = command_names();
  const std::set<std::string_view> unique(names.begin(), names.end());
  // A repeated name would collapse in the set and make it smaller than the list.
  EXPECT_EQ(unique.size(), names.size());

  std::set<std::string_view> secret;
  for (const auto name : names) {
    if (carries_password(name)) secret.insert(name);
  }
  // Comparing whole sets fails in both directions: when a password command loses its mark and when
  // another command gains one.
  EXPECT_EQ(secret, (std::set<std::string_view>{"archive_action", "backup_verify", "restore_workspace", "unlock_archive"}));
  EXPECT_FALSE(carries_password("unknown_command"));
  EXPECT_FALSE(carries_password(""));
}

TEST_F(CommandsTest, RefusesUnknownMalformedAndOversizedRequests) {
  struct Case {
    std::string name, type, body;
    int status;
    std::string text;
  };
  // A plain lower-case name is repeated in the reply, while names with capitals or path characters
  // get the text without the name. The last body is one byte over the limit and consists of
  // spaces: it would also fail to parse, so 413 instead of 400 shows that the size is checked
  // first.
  const Case cases[] = {
      {"drop_tables", "application/json", "{}", 404, "Comando sconosciuto: drop_tables"},
      {"Archive_Info", "application/json", "{}", 404, "Comando sconosciuto"},  // names are case-sensitive
      {"../../etc/passwd", "application/json", "{}", 404, "Comando sconosciuto"},
      {"archive_info", "application/json", "{\"a\":", 400, kBadArguments},
      {"archive_info", "application/json", "[1,2]", 400, "Argomenti JSON non validi: atteso un oggetto"},
      {"archive_info", "text/plain", "{}", 400, "Argomenti JSON richiesti"},
      {"import_asset", "application/json", "{}", 400, "Dati immagine binari richiesti"},
      {"archive_info", "application/json", std::string(kMaxBodyBytes + 1, ' '), 413, kBodyTooLarge},
  };
  for (const auto& c : cases) {
    const Reply reply = raw(c.name, c.type, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << " " << c.body.substr(0, 20);
    EXPECT_EQ(reply.body, c.text);
  }
}

TEST_F(CommandsTest, MalformedBodiesAreAnsweredWithoutQuotingThem) {
  // The JSON reader's own description quotes the text it was reading; here that is a password.
  const std::string cases[] = {
      R"({"password":"segreto-12\ud800","session":"s","revision":0})",  // a lone surrogate
      R"({"password":"segreto-12\x"})",                                  // an unknown escape
      "{\"password\":\"segreto-12\xff\"}",                              // invalid UTF-8
      R"({"password":"segreto-12)",                                      // cut short
      R"({"password":segreto-12})",                                      // not a value
  };
  // Each body breaks the reader at a different point, yet all must give the same fixed text, so
  // the reply reveals neither the password nor where reading stopped.
  for (const auto& body : cases) {
    const Reply reply = raw("unlock_archive", "application/json", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, kBadArguments) << body;
    EXPECT_EQ(reply.body.find("segreto"), std::string::npos) << reply.body;
  }
  // 100,000 arrays inside an object are far past the 1,000 levels the reader accepts. The brackets
  // balance, so depth is the sole reason for the refusal, and it has a text of its own.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  expect_error(raw("archive_info", "application/json", deep), kArgumentsTooDeep);
}

TEST_F(CommandsTest, LargeBodiesAreReadOffTheCallingThread) {
  // The calling thread is the window's main thread: reading megabytes there freezes the window.
  const std::string padding(256 * 1024, 'x');
  // 256 KiB is well above the few kilobytes parsed on the calling thread and far below the 64 MiB
  // limit.
  const struct {
    std::string name, body;
    std::string text;  // empty: a null answer
  } cases[] = {
      {"cancel_close", Json{{"padding", padding}}.dump(), ""},
      {"archive_info", "{\"padding\":\"" + padding, kBadArguments},
      {"archive_info", std::string(1000000, '['), kArgumentsTooDeep},
  };
  // cancel_close answers directly when its body is small, so here it is the size alone that moves
  // it to a worker. The other two rows show that parse failures of large bodies are answered there
  // as well.
  for (const auto& c : cases) {
    std::promise<std::pair<std::thread::id, Reply>> answered;
    // The thread id is taken inside the callback, because the question is where `respond` runs,
    // not where the future is read.
    commands_.dispatch(Request{c.name, "application/json", c.body},
                       [&](Reply r) { answered.set_value({std::this_thread::get_id(), std::move(r)}); });
    auto [thread, reply] = answered.get_future().get();
    EXPECT_NE(thread, std::this_thread::get_id()) << c.name;
    if (c.text.empty()) expect_null(reply);
    else expect_error(reply, c.text);
  }
  // Small bodies keep their direct answers on the calling thread.
  std::thread::id small;
  // No promise is needed: a direct answer has already arrived when dispatch() returns, so `small`
  // is set before the next line reads it.
  commands_.dispatch(Request{"cancel_close", "application/json", "{}"}, [&](Reply) { small = std::this_thread::get_id(); });
  EXPECT_EQ(small, std::this_thread::get_id());
}

TEST_F(CommandsTest, ACommandCarryingAPasswordKeepsTheProcessOutOfCoreDumps) {
  // Each test runs in a process of its own under CTest; run together, an earlier test may
  // already have made the process undumpable.
  if (::prctl(PR_GET_DUMPABLE) == 1) {
    (void)call("archive_info");
    // The password-free command runs first because the flag covers the whole process: once a
    // password command has cleared it, nothing could be learned from this check.
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1) << "no password, no change";
  }
  (void)call("unlock_archive", {{"password", "segreto"}, {"session", "s"}, {"revision", 0}});
  // The reply is ignored, since the process must be protected whether or not the unlock succeeds.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
}

TEST_F(CommandsTest, ArgumentLayerNamesTheBadMember) {
  struct Case {
    const char* command;
    Json args;
    const char* text;
  };
  // Each text names the member, the command and the expected type but not the value received, so a
  // wrong argument is not echoed. A revision must be a non-negative whole number: -1 and 1.5 fail
  // alike, and a missing one is told apart from one of the wrong kind.
  const Case cases[] = {
      {"save_patch", {{"raw", "{}"}, {"session", "s"}}, "invalid args `revision` for command `save_patch`: missing"},
      {"save_patch", {{"raw", "{}"}, {"session", "s"}, {"revision", -1}},
       "invalid args `revision` for command `save_patch`: expected a non-negative integer"},
      {"save_patch", {{"raw", "{}"}, {"session", "s"}, {"revision", 1.5}},
       "invalid args `revision` for command `save_patch`: expected a non-negative integer"},
      {"save_patch", {{"raw", 5}, {"session", "s"}, {"revision", 1}},
       "invalid args `raw` for command `save_patch`: expected a string"},
      {"backup_start", {{"session", "s"}, {"revision", 1}, {"manual", "yes"}},
       "invalid args `manual` for command `backup_start`: expected a boolean"},
      {"load_workspace", {{"initialRaw", 3}}, "invalid args `initialRaw` for command `load_workspace`: expected a string or null"},
      {"cleanup_plaintext", {{"consent", true}, {"cleanupFiles", {"a", 1}}},
       "invalid args `cleanupFiles` for command `cleanup_plaintext`: expected an array of strings"},
  };
  for (const auto& c : cases) {
    const Reply reply = call(c.command, c.args);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.text);
  }
}

TEST_F(CommandsTest, AfterAFatalBodyEveryBackendCommandAnswersTheUnknownStorageText) {
  // The same request is sent again at the end of the test. Before the fatal error it gets its own
  // text, so the change to kUnknown can be put down to the poisoned lock.
  expect_error(call("cleanup_plaintext", {{"consent", true}, {"cleanupFiles", Json::array()}}),
               std::string(diagnostics::kCleanupPlaintextText));
  (void)storage_.access([](Backend&) -> Result<Json> { throw std::runtime_error("fatal"); });
  // The exception above escaped from a body running inside access(), which poisons the backend for
  // good: reads, saves, imports and cleanup all get the same text from here on, with no attempt to
  // recover.
  expect_error(call("startup_archive"), kUnknown);
  expect_error(call("save_patch", {{"raw", "{}"}, {"session", "s"}, {"revision", 3}}), kUnknown);
  expect_error(raw("import_asset", "application/octet-stream", "\x89PNG"), kUnknown);
  expect_error(call("forget_clipboard_request", {{"requestId", "x"}}), kUnknown);
  expect_error(call("cleanup_plaintext", {{"consent", true}, {"cleanupFiles", Json::array()}}), kUnknown);
  // Commands that never reach the backend still work.
  expect_null(call("cancel_close"));
  expect_null(call("set_ui_language", {{"locale", "it-IT"}}));
}

TEST_F(CommandsTest, ExitAfterSaveApprovesAndQuitsOnlyForTheSavedSession) {
  lifecycle_.request_close();
  // A wrong session must not end the close: the state stays kClosing, so a later request with the
  // right session can still approve the exit.
  expect_error(call("exit_after_save", {{"session", "other"}, {"revision", 0}}), "Sessione di cambio archivio non valida");
  EXPECT_EQ(lifecycle_.state(), CloseState::kClosing);

  expect_null(call("exit_after_save", {{"session", ""}, {"revision", 0}}));
  EXPECT_EQ(lifecycle_.state(), CloseState::kExitApproved);
  // quit is posted to the main thread, so the reply can arrive before it has run; without
  // draining, the comparison below would race with it.
  host_.drain();
  EXPECT_EQ(host_.calls(), (std::vector<std::string>{"emit velmora-save-before-exit", "quit"}));
}

TEST_F(CommandsTest, DirectCommandsAnswerAtOnce) {
  lifecycle_.request_close();
  // The close is still pending, so a page that reports ready is sent the save event again. That is
  // why the list below holds it twice, once from request_close() and once from here.
  expect_null(call("frontend_ready"));
  expect_null(call("cancel_close"));
  EXPECT_EQ(lifecycle_.state(), CloseState::kIdle);
  expect_null(call("native_standard_paste"));
  const Reply preferences = call("ui_language_preferences");
  EXPECT_EQ(preferences.body, R"(["it-IT","en-US"])");
  // The events and the paste were posted, so they are certain to be recorded only after this.
  host_.drain();
  EXPECT_EQ(host_.calls(), (std::vector<std::string>{"emit velmora-save-before-exit", "emit velmora-save-before-exit",
                                                     "paste"}));
}

TEST_F(CommandsTest, SetUiLanguageAcceptsOnlyTheFiveLocales) {
  // The locale must match exactly: wrong case, a bare language and a region outside the list are
  // all refused.
  for (const char* bad : {"fr-fr", "FR-FR", "pt-BR", "system", "", "fr"}) {
    expect_error(call("set_ui_language", {{"locale", bad}}), "Unsupported UI language");
  }
  // None of the refused values may have changed the selection.
  EXPECT_EQ(ui_language::selected(), 0u);
  expect_null(call("set_ui_language", {{"locale", "fr-FR"}}));
  EXPECT_EQ(ui_language::kLocales[ui_language::selected()], "fr-FR");
  host_.drain();
  EXPECT_EQ(host_.calls(), (std::vector<std::string>{"localize fr-FR"}));

  host_.refuse_posts = true;
  // The language is selected before the menu update is posted, so a failed post reports the stale
  // menu but does not undo the selection.
  expect_error(call("set_ui_language", {{"locale", "de-DE"}}), "UI menu unavailable");
  EXPECT_EQ(ui_language::kLocales[ui_language::selected()], "de-DE");  // the language changed all the same
}

TEST_F(CommandsTest, ArchiveActionChecksArgumentsBeforeAnyDialog) {
  const Json base = {{"kind", "encrypt"}, {"session", "s"}, {"revision", 1}};
  struct Case {
    Json extra;
    const char* text;
  };
  // This is 67 characters long and so within the length limit; it is refused for its form, x'...'
  // around 64 hex digits.
  const std::string raw_key = "x'" + std::string(64, 'a') + "'";
  // Each row is merged over the base arguments. The explicit length 3 keeps the zero byte inside
  // the string, which would otherwise end at "a". Where both fields are bad but equal, the
  // password check answers before the comparison; a missing confirmation counts as a mismatch.
  const Case cases[] = {
      {{{"password", ""}, {"confirmation", ""}}, "Password non valida"},
      {{{"password", std::string(1025, 'p')}, {"confirmation", std::string(1025, 'p')}}, "Password non valida"},
      {{{"password", std::string("a\0b", 3)}, {"confirmation", std::string("a\0b", 3)}}, "Password non valida"},
      {{{"password", raw_key}, {"confirmation", raw_key}}, "Password non valida"},
      {{{"password", "segreto1"}, {"confirmation", "segreto2"}}, "Le password non coincidono"},
      {{{"password", "segreto1"}}, "Le password non coincidono"},
      {{{"currentPassword", ""}}, "Password corrente non valida"},
      {{{"kind", ""}}, "Operazione archivio non valida"},
      {{{"kind", "Open"}}, "Operazione archivio non valida"},
  };
  for (const auto& c : cases) {
    Json args = base;
    // update() replaces members already present, so a row that gives `kind` overrides the base
    // "encrypt".
    args.update(c.extra);
    expect_error(call("archive_action", args), c.text);
  }
  // All refusals come before the user is asked for a file, so nobody picks a name for a request
  // that cannot succeed.
  EXPECT_TRUE(host_.dialogs.empty());
}

TEST_F(CommandsTest, ArchiveActionDialogsUseTheInterfaceLanguage) {
  // Cancelled dialogs answer null and touch nothing else.
  expect_null(call("archive_action", {{"kind", "open"}, {"session", "s"}, {"revision", 1}}));
  (void)ui_language::select("it-IT");
  expect_null(call("archive_action", {{"kind", "copy"}, {"session", "s"}, {"revision", 1}}));
  (void)ui_language::select("en-US");
  expect_null(call("archive_action",
                   {{"kind", "change-password"}, {"session", "s"}, {"revision", 1}, {"password", "nuova"},
                    {"confirmation", "nuova"}, {"currentPassword", "vecchia"}}));
  // One dialog per request, in request order, each with texts in the language selected when that
  // request ran: English, Italian, English.
  ASSERT_EQ(host_.dialogs.size(), 3u);
  EXPECT_EQ(host_.dialogs[0].kind, DialogRequest::Kind::kOpenFile);
  EXPECT_EQ(host_.dialogs[0].title, "Open Velmora Notes archive");
  EXPECT_FALSE(host_.dialogs[0].default_name);
  EXPECT_EQ(host_.dialogs[1].kind, DialogRequest::Kind::kSaveFile);
  EXPECT_EQ(host_.dialogs[1].title, "Crea copia portabile");
  EXPECT_EQ(host_.dialogs[1].default_name, "Copia.velmoranotes");
  EXPECT_EQ(host_.dialogs[2].title, "Create archive with new password");
  EXPECT_EQ(host_.dialogs[2].default_name, "Notebook.velmoranotes");
  EXPECT_TRUE(host_.dialogs[2].archive_filter);

  // A chosen path goes on to the preparation, which answers for itself (here: no document).
  host_.dialog_answer = (dir_ / "nuovo").string();
  // The same choice that was cancelled above now returns a path, so the command reaches the
  // preparation and passes its error on.
  expect_error(call("archive_action", {{"kind", "new"}, {"session", ""}, {"revision", 0}}), "Documento iniziale assente");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nuovo"));
}

TEST_F(CommandsTest, LaunchedOpenTakesTheHandedFileInsteadOfADialog) {
  const Json launched = {{"kind", "open"}, {"session", ""}, {"revision", 0}, {"launched", true}};
  // Without a place for handed files nothing ever waits, and a launched open is a cancelled choice.
  EXPECT_EQ(call("launch_pending").body, "false");
  expect_null(call("archive_action", launched));

  launch::Pending pending;
  // The table keeps this bare pointer, so `pending` has to outlive every request sent below.
  commands_.accept_launches(&pending);
  EXPECT_EQ(call("launch_pending").body, "false");
  expect_null(call("archive_action", launched));

  Json workspace = testing::lesson("lesson-a", "Uno",
                                   Json::array({testing::text_block("block-1", "", testing::rich_doc(Json::array({testing::paragraph("x")})))}),
                                   Json::object());
  workspace["archiveId"] = "archive-1";
  workspace["navigation"] = {{"nodes", Json::array({testing::tree_node("lesson-a", "lesson", "Uno", nullptr, 0)})},
                             {"documents", Json::object()}};
  const Reply loaded = call("load_workspace", {{"initialRaw", workspace.dump()}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  const Json load = Json::parse(loaded.body);
  Json open = launched;
  // The load creates the session, and a later open has to present that id, so it is read from the
  // reply instead of being made up.
  open["session"] = load["session"];

  // The handed file goes to the same preparation as a chosen one: here the archive already open.
  pending.put((dir_ / "data" / backend::kDefaultArchive).string());
  // Asking whether a file waits does not take it; the open that follows still finds it.
  EXPECT_EQ(call("launch_pending").body, "true");
  const Reply same = call("archive_action", open);
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_NE(same.body.find("\"alreadyOpen\":true"), std::string::npos) << same.body;
  EXPECT_EQ(call("launch_pending").body, "false");  // taken once

  // A file that is gone is refused by the preparation, and it no longer waits.
  pending.put((dir_ / "missing.velmoranotes").string());
  // The file is taken before the preparation looks at it, so a failed open uses it up and the
  // editor is not offered the same broken file again.
  expect_error(call("archive_action", open), "[VL_STORAGE_IO] Operazione sul file non completata. Verifica disco e accesso, poi riprova.");
  EXPECT_FALSE(pending.waiting());

  // Only an open may be launched; the refused request leaves the file waiting.
  pending.put((dir_ / "other.velmoranotes").string());
  Json copy = open;
  copy["kind"] = "copy";
  // The kind is checked before the waiting file is taken, which is why `pending` still holds it
  // afterwards.
  expect_error(call("archive_action", copy), "Operazione archivio non valida");
  EXPECT_TRUE(pending.waiting());
  EXPECT_TRUE(host_.dialogs.empty());
}

TEST(ArchivePaths, ExtensionIsAppendedOnlyWhenTheNameHasNone) {
  struct Case {
    const char* chosen;
    const char* expected;
  };
  // An extension is a dot inside the file name with something before it: a dot in a folder does
  // not count, nor does the leading dot of a hidden file. A foreign extension such as .txt is
  // kept, not replaced.
  const Case cases[] = {
      {"/home/u/Quaderno", "/home/u/Quaderno.velmoranotes"},
      {"/home/u/Quaderno.velmoranotes", "/home/u/Quaderno.velmoranotes"},
      {"/home/u/Quaderno.txt", "/home/u/Quaderno.txt"},
      {"/home/u.d/Quaderno", "/home/u.d/Quaderno.velmoranotes"},  // a dot in a folder is no extension
      {"/home/u/.nascosto", "/home/u/.nascosto.velmoranotes"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_archive_extension(c.chosen), c.expected);
}

TEST_F(CommandsTest, ClipboardReadKeepsFailedImportsUpToEight) {
  const std::string pending = ". Troppe importazioni pendenti: annulla o risolvi quelle precedenti.";
  expect_error(call("read_clipboard_asset", {{"requestId", std::string(101, 'r')}}), "Richiesta clipboard non valida");
  // Forgetting is lenient where reading is strict: an id too long to have been stored still
  // answers null.
  expect_null(call("forget_clipboard_request", {{"requestId", std::string(101, 'r')}}));

  // Nothing on the clipboard: null, nothing stored.
  expect_null(call("read_clipboard_asset", {{"requestId", "empty"}}));

  // Bytes that are no image fail the import; the capture is kept for a retry.
  host_.clipboard_content = std::optional<clipboard::Captured>(clipboard::Captured{"\x89PNG-bytes", "{}"});
  const Reply first = call("read_clipboard_asset", {{"requestId", "r0"}});
  ASSERT_GE(first.status, 400);
  // The import's text comes from the backend, so it is taken from the first reply and used as the
  // reference for the later ones.
  const std::string failure = first.body;
  EXPECT_EQ(failure.find("Troppe"), std::string::npos);
  // r0 to r7 fill the eight places. r8 is the ninth: its import fails in the same way, but the
  // added sentence tells the user that this capture was not kept.
  for (int i = 1; i < 8; ++i) expect_error(call("read_clipboard_asset", {{"requestId", "r" + std::to_string(i)}}), failure);
  expect_error(call("read_clipboard_asset", {{"requestId", "r8"}}), failure + pending);

  // A retry of a stored id imports the stored capture without reading the clipboard again.
  const auto reads_before = host_.calls().size();
  // The store is full here, yet the reply lacks the added sentence: the retry takes r3's capture
  // out first, so its place is free when the failed import puts it back.
  expect_error(call("read_clipboard_asset", {{"requestId", "r3"}}), failure);
  EXPECT_EQ(host_.calls().size(), reads_before);

  // Forgetting one makes room for a new failed import to be stored again.
  expect_null(call("forget_clipboard_request", {{"requestId", "r0"}}));
  // Seven captures are left after r0 is forgotten, so r9 is kept as the eighth and r10 is one too
  // many again.
  expect_error(call("read_clipboard_asset", {{"requestId", "r9"}}), failure);
  expect_error(call("read_clipboard_asset", {{"requestId", "r10"}}), failure + pending);

  // Clipboard errors reach the editor uncoded.
  host_.clipboard_content = Error::message("Immagine clipboard corrotta");
  // An id with nothing stored makes the command read the clipboard, so the scripted error is
  // reached.
  expect_error(call("read_clipboard_asset", {{"requestId", "fresh"}}), "Immagine clipboard corrotta");
}

TEST_F(CommandsTest, ClipboardWriteChecksTheCanvasSizeFirst) {
  // One character over the limit of 1,000,000. The hash is invalid too, so this text shows that
  // the size is checked before the asset is looked up.
  expect_error(call("write_clipboard_asset", {{"hash", "h"}, {"canvasData", std::string(1000001, 'c')}}),
               "Metadati clipboard troppo grandi");
  // Exactly the limit passes the check and reaches the asset read, which refuses the hash.
  expect_error(call("write_clipboard_asset", {{"hash", "h"}, {"canvasData", std::string(1000000, 'c')}}),
               "Identificatore asset non valido");
  EXPECT_TRUE(host_.calls().empty());  // the clipboard was not touched
}

TEST_F(CommandsTest, OpenLinkHandsTheLinkToTheWindowAndPassesItsAnswerOn) {
  expect_null(call("open_link", {{"url", "https://example.org/"}}));
  host_.link_answer = Error::message(kLinkRefused);
  const Reply refused = call("open_link", {{"url", "file:///etc/passwd"}});
  // The refusal comes from the host's scripted answer, so both links appear in the calls below.
  // The number given as a link is stopped by the argument check and does not reach the host.
  expect_error(refused, kLinkRefused);
  EXPECT_EQ(refused.status, 400);
  expect_error(call("open_link", {{"url", 7}}), "invalid args `url` for command `open_link`: expected a string");
  EXPECT_EQ(host_.calls(), (std::vector<std::string>{"open https://example.org/", "open file:///etc/passwd"}));
}

TEST_F(CommandsTest, MainThreadGoneAnswersInsteadOfHanging) {
  // These commands need the main thread and would wait for a task that cannot run. The refused
  // post must come back as the reply, from workers and direct commands alike.
  host_.refuse_posts = true;
  expect_error(call("read_clipboard_asset", {{"requestId", "x"}}), "main loop gone");
  expect_error(call("archive_action", {{"kind", "open"}, {"session", "s"}, {"revision", 1}}), "main loop gone");
  expect_error(call("native_standard_paste"), "main loop gone");
  expect_error(call("open_link", {{"url", "https://example.org/"}}), "main loop gone");
}

TEST_F(CommandsTest, BackupCommandsCheckBeforeTheirDialogs) {
  expect_error(call("backup_verify", {{"session", "s"}, {"revision", 1}, {"entry", "e"}, {"restore", true},
                                      {"consent", false}}),
               "Conferma esplicita necessaria per ripristinare una copia");
  // Without a restore no consent is needed, so this request gets past the consent check and stops
  // at the password.
  expect_error(call("backup_verify", {{"session", "s"}, {"revision", 1}, {"entry", "e"}, {"restore", false},
                                      {"consent", false}, {"password", ""}}),
               "Password backup non valida");
  EXPECT_TRUE(host_.dialogs.empty());

  // A cancelled folder or restore choice answers null.
  expect_null(call("backup_folder", {{"session", "s"}, {"revision", 1}, {"reset", false}}));
  expect_null(call("backup_verify", {{"session", "s"}, {"revision", 1}, {"entry", "e"}, {"restore", true},
                                     {"consent", true}}));
  // The two refused requests added nothing; the folder choice and the restore choice added one
  // dialog each.
  ASSERT_EQ(host_.dialogs.size(), 2u);
  EXPECT_EQ(host_.dialogs[0].kind, DialogRequest::Kind::kFolder);
  EXPECT_EQ(host_.dialogs[0].title, "Choose Velmora Notes backup folder");
  EXPECT_FALSE(host_.dialogs[0].archive_filter);
  EXPECT_EQ(host_.dialogs[1].kind, DialogRequest::Kind::kSaveFile);
  EXPECT_EQ(host_.dialogs[1].title, "Restore backup to a new file");
  EXPECT_EQ(host_.dialogs[1].default_name, "Restored.velmoranotes");
  // reset needs no dialog.
  (void)call("backup_folder", {{"session", "s"}, {"revision", 1}, {"reset", true}});
  EXPECT_EQ(host_.dialogs.size(), 2u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A page 40 x 30 painted at twice the CSS pixels, transparent but for a block at CSS (5..9, 20..22).
notebook_export::Pixels dense_page() {
  notebook_export::Pixels pixels;
  pixels.width = 80;
  pixels.height = 60;
  // The stride counts words, not bytes: the word for pixel (x, y) is at y * 80 + x.
  pixels.stride = 80;
  pixels.scale = 2;
  pixels.words.assign(80 * 60, 0);
  // Two pixels per CSS unit turn rows 20..22 into 40..44 and columns 5..9 into 10..18, upper ends
  // excluded, which makes a block 8 pixels wide and 4 high.
  for (int y = 40; y < 44; ++y) {
    for (int x = 10; x < 18; ++x) pixels.words[static_cast<std::size_t>(y) * 80 + x] = 0xff3e6b5a;
  }
  return pixels;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory iterator gives entries in no defined order, so they are sorted before being
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CommandsTest, PngExportWritesTheTrimmedLayoutOnceToANewFile) {
  // In CSS units: y 15 to 30 becomes pixel rows 30 to 60, which contain the whole block at rows 40
  // to 44. Trimming the transparent rest leaves 8 x 4.
  const Json area = {{"x", 0}, {"y", 15}, {"width", 40}, {"height", 15}};
  expect_error(call("write_png", area), "Nessun file scelto per l'immagine");
  expect_null(call("choose_png_file", {{"title", ""}}));  // cancelled dialog
  ASSERT_EQ(host_.dialogs.size(), 1u);
  EXPECT_EQ(host_.dialogs[0].kind, DialogRequest::Kind::kSaveFile);
  EXPECT_EQ(host_.dialogs[0].default_name, "Lesson.png");  // the tests speak English

  // A name without an extension gets ".png"; the painted page is cut to the area, then trimmed.
  host_.dialog_answer = (dir_ / "Lavagna").string();
  host_.page_pixels = dense_page();
  const Reply chosen = call("choose_png_file", {{"title", "Storia: verbi"}});
  // The suggested name comes from the lesson title, with the colon replaced by an underscore.
  EXPECT_EQ(host_.dialogs[1].default_name, "Storia_ verbi.png");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(Json::parse(chosen.body)["path"], (dir_ / "Lavagna.png").string());
  const Reply written = call("write_png", area);
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(Json::parse(written.body), (Json{{"path", (dir_ / "Lavagna.png").string()}, {"width", 8}, {"height", 4}}));
  // The listing covers the whole test directory, so it would also show the backend's data folder;
  // none of the commands used here creates it.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"Lavagna.png"}) << "no staging file stays behind";
  // Reads the file back with libpng, so the size is confirmed by the file itself and not just by
  // the reply. The version must be set before the call, and the image is freed by hand because the
  // pixels are not read.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&image, (dir_ / "Lavagna.png").c_str()), 0) << image.message;
  EXPECT_EQ(image.width, 8u);
  EXPECT_EQ(image.height, 4u);
  png_image_free(&image);
  // The chosen file is used once.
  expect_error(call("write_png", area), "Nessun file scelto per l'immagine");

  // An existing name is refused before anything is painted.
  host_.dialog_answer = (dir_ / "Lavagna.png").string();
  expect_error(call("choose_png_file", {{"title", "x"}}), notebook_export::kDestinationExists);
  // The refused choice left no target behind, so the write has nothing to use.
  expect_error(call("write_png", area), "Nessun file scelto per l'immagine");
}

TEST_F(CommandsTest, PngExportFailuresLeaveNoFile) {
  struct Case {
    const char* name;
    Result<notebook_export::Pixels> pixels;
    Json area;
    int status;
    std::string text;
  };
  const Json area = {{"x", 0}, {"y", 0}, {"width", 40}, {"height", 30}};
  // A failed paint is an operation error (500), while an area with nothing to show is a refusal
  // (400). In the second row, CSS rows 0 to 10 are pixel rows 0 to 20, above the block at 40; in
  // the third, x 50 lies beyond the page's width of 40.
  const Case cases[] = {
      {"paint failed", Error::message("vista chiusa"), area, 500, "Esportazione PNG non riuscita: vista chiusa"},
      {"area all transparent", dense_page(), {{"x", 0}, {"y", 0}, {"width", 40}, {"height", 10}}, 400,
       notebook_export::kPngEmpty},
      {"area outside the page", dense_page(), {{"x", 50}, {"y", 0}, {"width", 40}, {"height", 30}}, 400,
       notebook_export::kPngEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.dialog_answer = (dir_ / "Immagine.png").string();
    host_.page_pixels = c.pixels;
    // A choice serves one write, so each round chooses again. The same name is accepted each time
    // because the round before left no file under it.
    ASSERT_EQ(call("choose_png_file", {{"title", "t"}}).status, 200);
    const Reply reply = call("write_png", c.area);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.text);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{});
  }
  expect_error(call("write_png", {{"x", 0}, {"y", 0}, {"width", 2000000}, {"height", 1}}), "invalid args `width` for command `write_png`: out of range");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The dialog and the reading of the chosen file; what the import makes of the bytes is the
// backend's (backend_assets_test).
TEST_F(CommandsTest, ImageFileIsChosenInTheImageDialogAndReadHere) {
  // Uses the same id rule and text as the clipboard import, and applies it before the dialog
  // opens.
  expect_error(call("choose_image_file", {{"requestId", std::string(101, 'r')}}), "Richiesta clipboard non valida");
  EXPECT_TRUE(host_.dialogs.empty());
  expect_null(call("choose_image_file", {{"requestId", "r0"}}));  // cancelled
  ASSERT_EQ(host_.dialogs.size(), 1u);
  EXPECT_EQ(host_.dialogs[0].kind, DialogRequest::Kind::kOpenFile);
  EXPECT_EQ(host_.dialogs[0].title, "Insert image");
  EXPECT_TRUE(host_.dialogs[0].image_filter);
  EXPECT_FALSE(host_.dialogs[0].archive_filter);

  const auto write = [](const std::filesystem::path& path, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // command reads the file.
    std::ofstream(path, std::ios::binary) << content;
  };
  // One byte over the size limit for images.
  write(dir_ / "enorme.png", std::string(assets::kMaxBytes + 1, 'x'));
  std::filesystem::create_directory(dir_ / "cartella.png");
  struct Case {
    std::string chosen;
    std::string body;
  };
  // The size limit, a folder with an image-like name and a missing file each get their own text;
  // the last one carries the system's description of the error.
  const Case cases[] = {
      {"enorme.png", "Immagine troppo grande o vuota: massimo 12 MiB"},
      {"cartella.png", "Immagine non leggibile: non è un file"},
      {"assente.png", "Immagine non leggibile: No such file or directory"},
  };
  for (const Case& c : cases) {
    host_.dialog_answer = (dir_ / c.chosen).string();
    const Reply reply = call("choose_image_file", {{"requestId", "r-" + c.chosen}});
    // The user can put these right by choosing another file, so they are refusals (400) and not
    // failed operations (500).
    EXPECT_EQ(reply.status, 400) << c.chosen;
    EXPECT_EQ(reply.body, c.body) << c.chosen;
  }
}

}  // namespace
}  // namespace velmora
