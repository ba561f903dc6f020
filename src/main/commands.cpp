/*
 * Turns a named request from the page into one reply: dispatch finds the command in a static
 * table, checks the size and media type of the body and has it read, then the entry's handler
 * checks the arguments and returns a refusal or the remaining work. That work runs on the calling
 * thread or on a pool worker, which reaches the backend through storage_.access and the window
 * through tasks posted to the main thread. Failed image imports, export counters and a chosen PNG
 * path outlive a single command. Work that waits for the main loop must stay off the main thread.
 */
#include "main/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "archive/files.h"
#include "archive/password.h"
#include "assets/assets.h"
#include "export/lesson_png.h"
#include "export/names.h"
#include "fs/env.h"
#include "main/secret.h"
#include "ui_language/ui_language.h"

namespace velmora {
namespace {

constexpr const char* kOpenTitle = "Apri archivio Velmora Notes";
constexpr const char* kArchiveFile = "Quaderno.velmoranotes";
// Joined directly to another message, hence the trailing space here and the leading full stop in
// the next constant.
constexpr const char* kPngFailed = "Esportazione PNG non riuscita: ";
constexpr const char* kTooManyCaptures = ". Troppe importazioni pendenti: annulla o risolvi quelle precedenti.";

// Bodies up to this size are read on the calling thread (the window's main thread): an ordinary
// command's arguments are a few hundred bytes; a save patch or a whole workspace is larger.
constexpr size_t kInlineBodyBytes = 64 * 1024;

// A refused argument; thrown only between the argument readers and dispatch(), never further.
struct ArgumentError {
  // Sent to the page unchanged as the body of a 400 reply, so it must not quote argument values.
  std::string text;
};

// Reads typed members of the argument object. "T?" members may be null or absent.
class Args {
 public:
  // Keeps a reference to an object on the stack of route() or dispatch(). The deferred work may
  // run after that frame has ended, so a handler copies out what its work needs; a lambda that
  // captured args by reference would be left dangling.
  Args(Json& object, std::string_view command, std::string bytes = {})
      : object_(object), command_(command), bytes_(std::move(bytes)) {}

  // The whole body of a command that reads raw bytes.
  std::string take_bytes() { return std::move(bytes_); }

  std::string str(const char* key) {
    const Json& v = required(key);
    // The type is tested before get because get reports a mismatch with the JSON library's own
    // exception, and Table::run catches ArgumentError alone. The other readers follow the same
    // pattern.
    if (!v.is_string()) fail(key, "expected a string");
    return v.get<std::string>();
  }
  std::optional<std::string> opt_str(const char* key) {
    const Json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(key, "expected a string or null");
    return v->get<std::string>();
  }
  // Copies a password-like member out and wipes it inside the argument object.
  std::optional<std::string> take_secret(const char* key, bool required_member) {
    // A required member that is null still reaches the string test and is refused, while an
    // optional one counts as absent. An empty string is a value in both cases, so it goes on to
    // the password checks instead of meaning "no password".
    Json* v = required_member ? &required(key) : optional(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(key, required_member ? "expected a string" : "expected a string or null");
    auto& stored = v->get_ref<std::string&>();
    // Copied, not moved, so the original text stays in place for wipe. Moving a short string
    // usually leaves its characters behind under a length of zero, where a wipe by length would
    // miss them.
    std::optional<std::string> value(stored);
    wipe(stored);
    return value;
  }
  // The JSON library keeps unsigned and signed integers as separate kinds, and either may hold a
  // usable value. 7 passes in both forms, -1 fails the sign test, and 7.0 is a floating-point
  // number that neither branch accepts.
  std::uint64_t u64(const char* key) {
    const Json& v = required(key);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    fail(key, "expected a non-negative integer");
  }
  // The bound is inclusive: with a limit of 1000000 the value 1000000 passes and 1000001 is
  // refused. write_png narrows the result to int and relies on this.
  std::uint64_t u64_up_to(const char* key, std::uint64_t most) {
    const std::uint64_t value = u64(key);
    if (value > most) fail(key, "out of range");
    return value;
  }
  bool boolean(const char* key) {
    const Json& v = required(key);
    if (!v.is_boolean()) fail(key, "expected a boolean");
    return v.get<bool>();
  }
  // Keeps "not given" apart from false, so the handler picks the default itself; archive_action
  // uses value_or(false).
  std::optional<bool> opt_bool(const char* key) {
    const Json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) fail(key, "expected a boolean or null");
    return v->get<bool>();
  }
  std::vector<std::string> strings(const char* key) {
    const Json& v = required(key);
    if (!is_string_array(v)) fail(key, "expected an array of strings");
    return v.get<std::vector<std::string>>();
  }
  std::optional<std::vector<std::string>> opt_strings(const char* key) {
    const Json* v = optional(key);
    if (!v) return std::nullopt;
    if (!is_string_array(*v)) fail(key, "expected an array of strings or null");
    return v->get<std::vector<std::string>>();
  }
  // Returns a copy, because the backup settings are used by work that outlives the argument
  // object.
  Json object(const char* key) {
    const Json& v = required(key);
    if (!v.is_object()) fail(key, "expected an object");
    return v;
  }

 private:
  // An empty array passes, since all_of holds when there are no items. Checking the items here
  // keeps the later conversion to a vector of strings from throwing on a number or a null inside
  // the list.
  static bool is_string_array(const Json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& item) { return item.is_string(); });
  }
  Json& required(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end()) fail(key, "missing");
    return *it;
  }
  // The pointer is mutable because take_secret wipes the string through it. It is valid only while
  // the argument object lives.
  Json* optional(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Names the member and the expected type but leaves the value out, so a malformed secret is not
  // quoted back. The noreturn mark lets readers that return a value end in a call to it.
  [[noreturn]] void fail(const char* key, const char* what) {
    throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + what};
  }

  Json& object_;
  std::string command_;
  std::string bytes_;
};

// Passwords of one command; wiped when the last holder drops them.
struct Secrets {
  std::optional<std::string> password;
  std::optional<std::string> confirmation;
  std::optional<std::string> current;
  // Handlers hold Secrets through a shared_ptr captured by the work. Copies of that std::function
  // therefore share one set of passwords instead of multiplying it, and a refusal before the work
  // exists also ends here.
  ~Secrets() {
    for (auto* text : {&password, &confirmation, &current}) {
      if (*text) wipe(**text);
    }
  }
};

// Compares without parameters and without regard to case: "Application/JSON ; charset=utf-8" is
// cut at the semicolon, loses its trailing space, becomes "application/json" and matches. The
// expected type must be given in lower case. A missing header leaves an empty string, which equals
// neither type used here.
bool media_type_is(const std::string& content_type, std::string_view type) {
  std::string bare = content_type.substr(0, content_type.find(';'));
  while (!bare.empty() && bare.back() == ' ') bare.pop_back();
  std::transform(bare.begin(), bare.end(), bare.begin(), [](unsigned char c) { return std::tolower(c); });
  return bare == type;
}

// Answer of a body that produced a JSON value or an error text.
Reply answer(const Result<Answer>& result) {
  if (!result.ok()) return Reply::error(result.error().text());
  return Reply::json(result.value());
}

// A success without a value becomes JSON null. Cancelled dialogs are answered with the same null,
// so the page cannot tell the two apart by the body.
Reply answer(const Status& status) {
  if (!status.ok()) return Reply::error(status.error().text());
  return Reply::json(nullptr);
}

std::string unknown_storage() { return diagnostics::coded(diagnostics::Code::kStorageUnknown); }

// Refused here, before any dialog, by the same rule the archive applies when it keys a file;
// the command answers with its own short text.
bool acceptable_password(std::string_view text) { return archive::check_password_text(text).ok(); }

}  // namespace

Reply Reply::json(const Answer& value) {
  // Replacement keeps a stray invalid byte in a backend text from turning a reply into an error.
  return Reply{200, "application/json", value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}
Reply Reply::bytes(std::string data) { return Reply{200, "application/octet-stream", std::move(data)}; }
Reply Reply::error(std::string text, int status) { return Reply{status, "text/plain; charset=utf-8", std::move(text)}; }

// Looks for a dot only after the last slash. "/tmp/v1.2/Quaderno" gets the suffix although its
// folder has a dot, "Copia.bak" keeps its own ending, and ".quaderno" gets the suffix because a
// leading dot marks a hidden name, not an extension. The result can differ from the name the
// dialog showed, and nothing here looks at the disk.
std::string with_archive_extension(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) return path;
  return path + ".velmoranotes";
}

Commands::Commands(Host& host, Storage& storage, Lifecycle& lifecycle, WorkerPool& workers,
                   PreferencesSource preferences)
    : host_(host), storage_(storage), lifecycle_(lifecycle), workers_(workers), preferences_(std::move(preferences)) {}

// The responder is shared between the job and this function because a refused post never runs the
// job, and then this thread has to answer. Inside the job the reply is sent after the try block,
// so an exception thrown by the responder cannot lead to a second reply.
void Commands::on_worker(Respond respond, std::function<Reply()> work) {
  auto shared = std::make_shared<Respond>(std::move(respond));
  const bool posted = workers_.post([shared, work = std::move(work)] {
    Reply reply;
    try {
      reply = work();
    } catch (...) {
      // The body itself already poisoned the lock if it failed inside it; this catches the rest.
      reply = Reply::error(unknown_storage());
    }
    (*shared)(std::move(reply));
  });
  if (!posted) (*shared)(Reply::error(unknown_storage()));
}

// Must be called from a worker: on the main thread receive() would wait for a task that the same
// thread has to run. The outer Result tells whether the task ran at all. When T is itself a Result
// or Status, the task's own failure is inside, and callers have to check both levels.
template <class T>
Result<T> Commands::on_main(std::function<T()> task) {
  OneShot<T> channel;
  // The sender travels with the task alone: a task that is dropped unrun closes the channel.
  auto sender = std::make_shared<typename OneShot<T>::Sender>(channel.sender());
  Status posted = host_.post_main([sender = std::move(sender), task = std::move(task)] { sender->send(task()); });
  if (!posted.ok()) return posted.error();
  return channel.receive();
}

// Three outcomes reach the caller: an error when the main loop could not run the dialog, an empty
// optional when nothing was chosen, and a path otherwise. Handlers answer the second with JSON
// null, so cancelling is not shown as a failure.
Result<std::optional<std::string>> Commands::dialog(DialogRequest request) {
  return on_main<std::optional<std::string>>([this, request = std::move(request)] { return host_.run_dialog(request); });
}

// The default name is only a suggestion, and the user may type one without an extension.
// backup_verify therefore passes the chosen file through with_archive_extension, while a chosen
// folder is used as it is.
Result<std::optional<std::string>> Commands::backup_picker(bool folder) {
  DialogRequest request;
  if (folder) {
    request.kind = DialogRequest::Kind::kFolder;
    request.title = ui_language::text("Scegli cartella backup Velmora Notes");
  } else {
    request.kind = DialogRequest::Kind::kSaveFile;
    request.title = ui_language::text("Ripristina backup in un nuovo file");
    request.default_name = ui_language::text("Ripristino.velmoranotes");
    request.archive_filter = true;
  }
  return dialog(std::move(request));
}

// Replies below 500 pass unchanged, which is why refusals the user can act on are sent as 400.
// storage_.sensitive() is asked when the reply is ready, not when the request arrives, since the
// command may have changed the archive in between. The wrapper captures this, so the Commands
// object must outlive pending replies.
Respond Commands::masked(Respond respond) {
  return [this, respond = std::move(respond)](Reply reply) {
    if (reply.status >= 500) reply.body = diagnostics::ipc(reply.body, storage_.sensitive());
    respond(std::move(reply));
  };
}

namespace {

// Which thread finishes a command once its arguments are read and checked.
enum class Runs {
  kCaller,  // answered at once: nothing in it waits for the backend lock, a dialog or the clipboard
  kWorker,  // waits for the backend lock, and maybe for a dialog or the clipboard on the main thread
};

// How a request body becomes the command's arguments.
enum class Reader {
  kJsonObject,  // a JSON object; an empty body is an empty object
  kBytes,       // raw bytes (application/octet-stream), handed over whole
};

// A command's arguments, read and checked: a refusal to answer at once, or the work that
// finishes the command on the thread its table entry names.
struct Routed {
  // Both constructors are implicit, so a handler can simply return a refusal or a lambda. One of
  // the two members is set in either case: Table::run tests refusal first and otherwise calls work
  // without checking that it holds a function.
  Routed(Reply refusal) : refusal(std::move(refusal)) {}
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<Reply, F&, Commands&>>>
  Routed(F work) : work(std::move(work)) {}

  std::optional<Reply> refusal;
  std::function<Reply(Commands&)> work;
};

// Status 400 stays below the limit at which masked() rewrites a body, so the page receives this
// text as written.
Routed refuse(std::string text) { return Routed(Reply::error(std::move(text), 400)); }

}  // namespace

// The command table. Each entry is one command: its name (written here only), the thread that
// finishes it, how its body is read, whether its arguments may hold a password, and its handler,
// which reads and checks the arguments on the dispatching thread. The handlers are written inside
// this nested class so that they reach the private parts of Commands.
struct Commands::Table {
  using Handler = Routed (*)(Args& args);
  // The handler is a plain function pointer, so a lambda in the table cannot capture anything.
  // Values travel from args into the work it returns.
  struct Entry {
    std::string_view name;
    Runs runs;
    Reader reader;
    // Must be true for a command whose handler calls take_secret. dispatch uses it to act before
    // the body is parsed, and carries_password reports it to callers outside.
    bool carries_secrets;
    Handler handler;
  };

  static const std::vector<Entry>& entries();
  // Returns nullptr for an unknown name. The pointer stays valid for the life of the program,
  // because the table is a function-local static that is not changed after it is built.
  static const Entry* find(std::string_view name) {
    const auto& all = entries();
    const auto it = std::find_if(all.begin(), all.end(), [&](const Entry& entry) { return entry.name == name; });
    return it == all.end() ? nullptr : &*it;
  }
  // Runs the handler, then answers its refusal or hands its work to the entry's thread.
  static void run(Commands& commands, const Entry& entry, Args& args, const Respond& respond);

  // A backend query without arguments.
  template <Result<Answer> (Backend::*method)()>
  static Routed without_arguments(Args&) {
    // The backend method is a template argument, not a captured value, so the function keeps the
    // plain Handler signature and can stand in the table directly.
    return [](Commands& c) { return answer(c.storage_.access([](Backend& b) { return (b.*method)(); })); };
  }
  // A backend query about one stored image.
  template <Result<Answer> (Backend::*method)(const std::string&)>
  static Routed by_hash(Args& args) {
    auto hash = args.str("hash");
    return [hash](Commands& c) { return answer(c.storage_.access([&](Backend& b) { return (b.*method)(hash); })); };
  }
  // A save of the editor's document (a patch or the whole workspace).
  template <Result<Answer> (Backend::*method)(const std::string&, const std::string&, std::uint64_t)>
  static Routed saving(Args& args) {
    // The document may be a whole workspace. Holding it through a shared_ptr means that copying
    // the work, which std::function allows, does not copy the text.
    auto raw = std::make_shared<std::string>(args.str("raw"));
    auto session = args.str("session");
    const auto revision = args.u64("revision");
    return [raw, session, revision](Commands& c) {
      return answer(c.storage_.access([&](Backend& b) { return (b.*method)(*raw, session, revision); }));
    };
  }
};

const std::vector<Commands::Table::Entry>& Commands::Table::entries() {
  constexpr bool kSecrets = true;
  constexpr bool kNoSecrets = false;
  // Built on first use, and C++ makes that initialisation happen once even when threads race for
  // it. The order of the entries is the order command_names() reports.
  static const std::vector<Entry> table = {
      {"startup_archive", Runs::kWorker, Reader::kJsonObject, kNoSecrets, &without_arguments<&Backend::startup_archive>},
      {"load_workspace", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto initial = args.opt_str("initialRaw");
         return [initial](Commands& c) {
           return answer(c.storage_.access([&](Backend& b) { return b.load_workspace(initial); }));
         };
       }},
      {"archive_info", Runs::kWorker, Reader::kJsonObject, kNoSecrets, &without_arguments<&Backend::archive_info>},
      {"inspect_recovery", Runs::kWorker, Reader::kJsonObject, kNoSecrets, &without_arguments<&Backend::inspect_recovery>},
      {"restore_workspace", Runs::kWorker, Reader::kJsonObject, kSecrets,
       [](Args& args) -> Routed {
         auto secrets = std::make_shared<Secrets>();
         secrets->password = args.take_secret("password", false);
         // An absent password is allowed and reaches restore_key as an empty optional. One that is
         // present has to pass the archive's rule, an empty string included.
         if (secrets->password && !acceptable_password(*secrets->password)) return refuse("Password non valida");
         return [secrets](Commands& c) {
           return answer(c.storage_.access([&](Backend& b) { return b.restore_key(secrets->password); }));
         };
       }},
      {"save_patch", Runs::kWorker, Reader::kJsonObject, kNoSecrets, &saving<&Backend::save_patch>},
      {"save_workspace", Runs::kWorker, Reader::kJsonObject, kNoSecrets, &saving<&Backend::save_workspace>},
      {"load_lesson", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto id = args.str("id");
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         return [id, session, revision](Commands& c) {
           return answer(c.storage_.access([&](Backend& b) { return b.load_lesson(id, session, revision); }));
         };
       }},
      {"search_archive", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         auto query = args.str("query");
         const auto offset = args.u64("offset");
         const auto limit = args.u64("limit");
         return [session, revision, query, offset, limit](Commands& c) {
           return answer(
               c.storage_.access([&](Backend& b) { return b.search(session, revision, query, offset, limit); }));
         };
       }},
      {"rebuild_search", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         return [session, revision](Commands& c) {
           return answer(c.storage_.access([&](Backend& b) { return b.rebuild_search(session, revision); }));
         };
       }},
      {"exit_after_save", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         return [session, revision](Commands& c) {
           // The backend has to accept the session and revision first. If it refuses, the function
           // returns before the exit is approved, and the window stays in use.
           Status finished = c.storage_.access([&](Backend& b) { return b.finish_exit(session, revision); });
           if (!finished.ok()) return answer(finished);
           // Approval comes before the quit is posted. The main loop may run the posted task at
           // once, and it would then meet an exit that is not approved yet.
           c.lifecycle_.approve_exit();
           if (!c.host_.post_main([host = &c.host_] { host->quit(); }).ok()) return Reply::error(unknown_storage());
           return Reply::json(nullptr);
         };
       }},
      {"cancel_close", Runs::kCaller, Reader::kJsonObject, kNoSecrets,
       [](Args&) -> Routed {
         // Touches only the lifecycle, so it is answered even while a long save or export holds
         // the backend lock. Moving it to a worker would make the close handshake wait behind
         // other jobs.
         return [](Commands& c) {
           c.lifecycle_.cancel_close();
           return Reply::json(nullptr);
         };
       }},
      {"frontend_ready", Runs::kCaller, Reader::kJsonObject, kNoSecrets,
       [](Args&) -> Routed {
         return [](Commands& c) {
           c.lifecycle_.frontend_ready();
           return Reply::json(nullptr);
         };
       }},
      {"unlock_archive", Runs::kWorker, Reader::kJsonObject, kSecrets,
       [](Args& args) -> Routed {
         auto secrets = std::make_shared<Secrets>();
         // Read as a required member, so the handler either gets a value or throws. The work below
         // relies on that when it dereferences the optional without a test.
         secrets->password = args.take_secret("password", true);
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         return [secrets, session, revision](Commands& c) {
           return answer(
               c.storage_.access([&](Backend& b) { return b.unlock(*secrets->password, session, revision); }));
         };
       }},
      {"activate_archive", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto token = args.str("token");
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         return [token, session, revision](Commands& c) {
           return answer(c.storage_.access([&](Backend& b) { return b.activate(token, session, revision); }));
         };
       }},
      {"cancel_prepared_archive", Runs::kWorker, Reader::kJsonObject, kNoSecrets, &without_arguments<&Backend::cancel_prepared>},
      {"plaintext_copies", Runs::kWorker, Reader::kJsonObject, kNoSecrets, &without_arguments<&Backend::plaintext_copies>},
      {"cleanup_plaintext", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         (void)args.boolean("consent");
         (void)args.strings("cleanupFiles");
         // The two arguments are checked for their types and then dropped. The work touches no
         // file and answers with a fixed text, passed as an error through the same path as other
         // backend failures.
         return [](Commands& c) {
           return answer(c.storage_.access(
               [](Backend&) -> Result<Answer> { return Error::message(std::string(diagnostics::kCleanupPlaintextText)); }));
         };
       }},
      {"archive_action", Runs::kWorker, Reader::kJsonObject, kSecrets,
       [](Args& args) -> Routed {
         auto secrets = std::make_shared<Secrets>();
         // Shared and mutable, because the work completes it: the path and the passwords are
         // filled in only after the dialog has been answered.
         auto request = std::make_shared<KeyRequest>();
         request->kind = args.str("kind");
         request->raw = args.opt_str("raw");
         request->session = args.str("session");
         request->revision = args.u64("revision");
         secrets->password = args.take_secret("password", false);
         secrets->confirmation = args.take_secret("confirmation", false);
         secrets->current = args.take_secret("currentPassword", false);
         request->consent = args.opt_bool("consent").value_or(false);
         (void)args.opt_strings("cleanupFiles");  // accepted and ignored
         const bool launched = args.opt_bool("launched").value_or(false);

         // Every argument is checked before a dialog is shown.
         if (secrets->password && !acceptable_password(*secrets->password)) return refuse("Password non valida");
         // Compares the optionals themselves, so a password without a confirmation is unequal and
         // refused. Without a password the confirmation is not looked at.
         if (secrets->password && secrets->confirmation != secrets->password) {
           return refuse("Le password non coincidono");
         }
         if (secrets->current && !acceptable_password(*secrets->current)) return refuse("Password corrente non valida");
         static const std::vector<std::string_view> kKinds = {"new",     "open",    "copy",           "migrate",
                                                              "encrypt", "decrypt", "change-password"};
         // Also refuses a launched request of another kind, for example launched with "copy",
         // because a waiting file can only be opened. The title chain below depends on this check:
         // its last branch stands for "change-password" and would also catch an unknown kind.
         if (std::find(kKinds.begin(), kKinds.end(), request->kind) == kKinds.end() ||
             (launched && request->kind != "open")) {
           return refuse("Operazione archivio non valida");
         }
         return [secrets, request, launched](Commands& c) {
           if (launched) {
             // The desktop already chose the file: no dialog. Nothing waiting is a cancelled choice.
             std::optional<std::string> path = c.launches_ ? c.launches_->take() : std::nullopt;
             if (!path) return Reply::json(nullptr);
             // The handed-over path is used exactly as it is, without an added extension, since it
             // names a file to open and not one to create.
             request->path = std::move(*path);
             return answer(c.storage_.access([&](Backend& b) { return b.prepare_key(*request); }));
           }
           DialogRequest ask;
           ask.archive_filter = true;
           const std::string& kind = request->kind;
           if (kind == "open") {
             ask.kind = DialogRequest::Kind::kOpenFile;
             ask.title = ui_language::text(kOpenTitle);
           } else {
             ask.kind = DialogRequest::Kind::kSaveFile;
             const char* title = kind == "copy"      ? "Crea copia portabile"
                                 : kind == "new"     ? "Nuovo archivio Velmora Notes"
                                 : kind == "migrate" ? "Migra JSON in un nuovo archivio"
                                 : kind == "encrypt" ? "Crea archivio cifrato verificato"
                                 : kind == "decrypt" ? "Crea archivio senza password"
                                                     : "Crea archivio con nuova password";
             ask.title = ui_language::text(title);
             ask.default_name = ui_language::text(kind == "copy" ? "Copia.velmoranotes" : kArchiveFile);
           }
           // Blocks this worker until the user answers. The backend lock is not held meanwhile, so
           // other commands can go on while the dialog is open.
           auto chosen = c.dialog(std::move(ask));
           if (!chosen.ok()) return Reply::error(chosen.error().text());
           if (!*chosen) return Reply::json(nullptr);
           // An existing archive is opened under precisely the chosen name, whereas a new file
           // gets the archive extension when its name has none.
           request->path = kind == "open" ? **chosen : with_archive_extension(**chosen);
           // The passwords enter the request only now, so these extra copies do not exist while
           // the dialog is open. The destructor of Secrets does not reach them, which is why the
           // loop after prepare_key wipes them separately.
           request->password = secrets->password;
           request->current_password = secrets->current;
           Reply reply = answer(c.storage_.access([&](Backend& b) { return b.prepare_key(*request); }));
           for (auto* text : {&request->password, &request->current_password}) {
             if (*text) wipe(**text);
           }
           return reply;
         };
       }},
      {"import_asset", Runs::kWorker, Reader::kBytes, kNoSecrets,
       [](Args& args) -> Routed {
         // Moves the body out of args and shares it, so a large image is not duplicated when the
         // work is copied.
         auto bytes = std::make_shared<std::string>(args.take_bytes());
         return [bytes](Commands& c) {
           return answer(c.storage_.access([&](Backend& b) { return b.import_asset(*bytes); }));
         };
       }},
      {"asset_info", Runs::kWorker, Reader::kJsonObject, kNoSecrets, &by_hash<&Backend::asset_info>},
      {"read_asset", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto hash = args.str("hash");
         return [hash](Commands& c) {
           // Does not go through answer(): the value is the image itself and is sent as raw bytes,
           // while an error is still text.
           auto bytes = c.storage_.access([&](Backend& b) { return b.read_asset(hash); });
           if (!bytes.ok()) return Reply::error(bytes.error().text());
           return Reply::bytes(std::move(bytes).value());
         };
       }},
      {"asset_needs_recovery", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       &by_hash<&Backend::asset_needs_recovery>},
      {"restore_asset", Runs::kWorker, Reader::kJsonObject, kNoSecrets, &by_hash<&Backend::restore_asset>},
      {"read_clipboard_asset", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto request_id = args.str("requestId");
         // The id becomes a key in the backend's map of held captures when an import fails, so its
         // length is bounded before the work starts.
         if (request_id.size() > clipboard::kMaxRequestIdBytes) return refuse("Richiesta clipboard non valida");
         return [request_id](Commands& c) { return c.read_clipboard_asset(request_id); };
       }},
      {"write_clipboard_asset", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto hash = args.str("hash");
         auto canvas = args.str("canvasData");
         if (canvas.size() > clipboard::kMaxCanvasBytes) return refuse("Metadati clipboard troppo grandi");
         return [hash, canvas](Commands& c) { return c.write_clipboard_asset(hash, canvas); };
       }},
      {"forget_clipboard_request", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto request_id = args.str("requestId");
         return [request_id](Commands& c) {
           return answer(c.storage_.access([&](Backend& b) -> Result<Answer> {
             // Erasing an unknown id does nothing, so forgetting a request that was imported, or
             // forgetting it twice, still answers null.
             b.clipboard.erase(request_id);
             return Answer(nullptr);
           }));
         };
       }},
      {"native_standard_paste", Runs::kCaller, Reader::kJsonObject, kNoSecrets,
       [](Args&) -> Routed {
         // Only posts the paste and answers whether the post was accepted; the reply does not say
         // that the paste has happened. on_main would be wrong here, because the command may run
         // on the main thread and would wait for itself.
         return [](Commands& c) { return answer(c.host_.post_main([host = &c.host_] { host->standard_paste(); })); };
       }},
      {"set_ui_language", Runs::kCaller, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto locale = args.str("locale");
         return [locale](Commands& c) {
           // The language is selected before the menu task is posted, so the task finds the new
           // one. A refused locale returns early and leaves the menu alone. The menu changes in a
           // later task, possibly after the reply.
           Status selected = ui_language::select(locale);
           if (!selected.ok()) return answer(selected);
           if (!c.host_.post_main([host = &c.host_] { host->localize_menu(); }).ok()) {
             return Reply::error("UI menu unavailable");
           }
           return Reply::json(nullptr);
         };
       }},
      {"ui_language_preferences", Runs::kCaller, Reader::kJsonObject, kNoSecrets,
       [](Args&) -> Routed {
         return [](Commands& c) {
           Answer list = Answer::array();
           // Without a preferences source the page gets an empty array, not an error.
           if (c.preferences_) {
             for (auto& locale : c.preferences_()) list.push_back(std::move(locale));
           }
           return Reply::json(list);
         };
       }},
      {"backup_status", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         auto origin = args.opt_str("origin");
         return [session, revision, origin](Commands& c) {
           return answer(c.storage_.access([&](Backend& b) { return b.backup_status(session, revision, origin); }));
         };
       }},
      {"backup_start", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         const bool manual = args.boolean("manual");
         return [session, revision, manual](Commands& c) {
           return answer(c.storage_.access([&](Backend& b) { return b.backup_start(session, revision, manual); }));
         };
       }},
      {"backup_settings", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         auto settings = args.object("settings");
         return [session, revision, settings](Commands& c) {
           return answer(
               c.storage_.access([&](Backend& b) { return b.backup_settings(session, revision, settings); }));
         };
       }},
      {"backup_folder", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         const bool reset = args.boolean("reset");
         return [session, revision, reset](Commands& c) {
           std::optional<std::string> folder;
           // With reset set, the picker is skipped and the folder stays empty, and backup_folder
           // receives that empty value. A cancelled picker must therefore return early: passing
           // its empty choice on would look like a reset.
           if (!reset) {
             auto chosen = c.backup_picker(true);
             if (!chosen.ok()) return Reply::error(chosen.error().text());
             if (!*chosen) return Reply::json(nullptr);  // a cancelled choice changes nothing
             folder = std::move(*chosen);
           }
           return answer(c.storage_.access([&](Backend& b) { return b.backup_folder(session, revision, folder); }));
         };
       }},
      {"backup_verify", Runs::kWorker, Reader::kJsonObject, kSecrets,
       [](Args& args) -> Routed {
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         auto origin = args.opt_str("origin");
         auto entry = args.str("entry");
         auto secrets = std::make_shared<Secrets>();
         secrets->password = args.take_secret("password", false);
         const bool restore = args.boolean("restore");
         const bool consent = args.boolean("consent");
         // Consent is a required member in both modes, but it decides only when a restore is asked
         // for. It is checked here, before the file dialog opens, and is not carried into the
         // work.
         if (restore && !consent) return refuse("Conferma esplicita necessaria per ripristinare una copia");
         if (secrets->password && !acceptable_password(*secrets->password)) return refuse("Password backup non valida");
         return [session, revision, origin, entry, secrets, restore](Commands& c) {
           // Stays empty for a plain verification; a path in it asks the backend to write the
           // restored copy there.
           std::optional<std::string> target;
           if (restore) {
             auto chosen = c.backup_picker(false);
             if (!chosen.ok()) return Reply::error(chosen.error().text());
             if (!*chosen) return Reply::json(nullptr);
             // A new archive file, named as the archive dialogs name theirs.
             target = with_archive_extension(**chosen);
           }
           auto verified = c.storage_.access(
               [&](Backend& b) { return b.backup_verify(session, revision, origin, entry, secrets->password, target); });
           // The restored copy may be opened at once, like a file handed over by the desktop.
           if (restore && c.launches_ && verified.ok() && verified->is_string()) {
             // Only a successful restore that answers with a string is queued. The page can then
             // open the copy with archive_action, kind "open" and launched true, which takes the
             // path from this queue without a dialog.
             c.launches_->put(verified->get<std::string>());
           }
           return answer(std::move(verified));
         };
       }},
      {"launch_pending", Runs::kCaller, Reader::kJsonObject, kNoSecrets,
       [](Args&) -> Routed {
         // Looks without taking, so the page may ask repeatedly; the path leaves the queue when
         // archive_action runs with launched set. Without a queue the answer is false.
         return [](Commands& c) { return Reply::json(c.launches_ != nullptr && c.launches_->waiting()); };
       }},
      {"export_markdown", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto session = args.str("session");
         const auto revision = args.u64("revision");
         const bool consent = args.boolean("consent");
         return [session, revision, consent](Commands& c) { return c.export_markdown(session, revision, consent); };
       }},
      {"export_progress", Runs::kCaller, Reader::kJsonObject, kNoSecrets,
       [](Args&) -> Routed {
         return [](Commands& c) {
           Answer progress = Answer::object();
           // The three values are loaded one after another, so they can come from neighbouring
           // moments of a running export. That is enough for a progress display, and no lock is
           // needed.
           progress["running"] = c.export_->running.load();
           progress["done"] = c.export_->done.load();
           progress["total"] = c.export_->total.load();
           return Reply::json(progress);
         };
       }},
      {"cancel_export", Runs::kCaller, Reader::kJsonObject, kNoSecrets,
       [](Args&) -> Routed {
         return [](Commands& c) {
           // Only raises a flag, which the export reads at its next progress call. Raised before
           // an export begins, it has no effect, because export_markdown clears it on starting.
           c.export_->cancel = true;
           return Reply::json(nullptr);
         };
       }},
      {"print_lesson", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         const auto mode = args.str("mode");
         auto title = args.str("title");
         if (mode != "print" && mode != "pdf") return refuse("Stampa non valida");
         return [pdf = mode == "pdf", title](Commands& c) { return c.print_lesson(pdf, title); };
       }},
      {"choose_image_file", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto request_id = args.str("requestId");
         // The same limit as for read_clipboard_asset, since both commands keep failed imports in
         // one map under this id.
         if (request_id.size() > clipboard::kMaxRequestIdBytes) return refuse("Richiesta clipboard non valida");
         return [request_id](Commands& c) { return c.choose_image_file(request_id); };
       }},
      {"choose_png_file", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto title = args.str("title");
         return [title](Commands& c) { return c.choose_png_file(title); };
       }},
      {"write_png", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         // CSS pixels of the page's export layout; the encoder refuses what is too large to
         // write, so only a range that keeps the arithmetic in int is asked for here.
         const auto side = [&](const char* key) { return static_cast<int>(args.u64_up_to(key, 1000000)); };
         const notebook_export::PixelRect area{side("x"), side("y"), side("width"), side("height")};
         return [area](Commands& c) { return c.write_png(area); };
       }},
      {"open_link", Runs::kWorker, Reader::kJsonObject, kNoSecrets,
       [](Args& args) -> Routed {
         auto link = args.str("url");
         return [link](Commands& c) { return c.open_link(link); };
       }},
  };
  return table;
}

// Sends one reply on each path: an argument error, a refusal, the caller's own answer, or the one
// on_worker gives. args is used only while the handler runs.
void Commands::Table::run(Commands& commands, const Entry& entry, Args& args, const Respond& respond) {
  std::optional<Routed> routed;
  try {
    // The optional is there because Routed has no default constructor and the value is needed
    // after the try block.
    routed.emplace(entry.handler(args));
  } catch (const ArgumentError& error) {
    respond(Reply::error(error.text, 400));
    return;
  }
  if (routed->refusal) {
    respond(std::move(*routed->refusal));
    return;
  }
  // "Caller" means the thread running this function. For an ordinary body that is the thread that
  // called dispatch; after a body too large to read inline it is the worker that parsed it, so the
  // work here must not assume the main thread.
  if (entry.runs == Runs::kCaller) {
    respond(routed->work(commands));
    return;
  }
  commands.on_worker(respond, [self = &commands, work = std::move(routed->work)] { return work(*self); });
}

// The views point at the string literals in the table, so they stay valid for the whole run. The
// list is built once, in table order.
const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& entry : Commands::Table::entries()) out.push_back(entry.name);
    return out;
  }();
  return names;
}

// An unknown name gives false. A caller that decides how to treat a body by this answer learns
// nothing about commands outside the table.
bool carries_password(std::string_view command) {
  const auto* entry = Commands::Table::find(command);
  return entry != nullptr && entry->carries_secrets;
}

void Commands::dispatch(Request request, Respond respond) {
  // Wrapped before the first check, so replies sent from here, from a worker or after a dialog go
  // through the same masking.
  respond = masked(std::move(respond));
  const std::string& name = request.command;
  const Table::Entry* entry = Table::find(name);
  if (entry == nullptr) {
    // Only a short, plain name is echoed back: the page chose it.
    const bool plain = name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
                         return std::islower(c) || std::isdigit(c) || c == '_';
                       });
    // Nothing is known about the body of an unknown command, so it is wiped as if it held a
    // password. A mistyped command name could otherwise leave one in memory.
    wipe(request.body);
    respond(Reply::error(plain ? "Comando sconosciuto: " + name : std::string("Comando sconosciuto"), 404));
    return;
  }
  // Comes before the body is parsed, since parsing and the argument readers are what multiply the
  // copies of a password.
  if (entry->carries_secrets) keep_out_of_core_dumps();
  // Checked before either reader sees the body, raw image bytes included. A body of exactly the
  // maximum size is still accepted.
  if (request.body.size() > kMaxBodyBytes) {
    wipe(request.body);
    respond(Reply::error(kBodyTooLarge, 413));
    return;
  }

  if (entry->reader == Reader::kBytes) {
    // Raw bytes are the image import's: nothing is parsed, the bytes go to the worker as they are.
    if (!media_type_is(request.content_type, "application/octet-stream")) {
      respond(Reply::error("Dati immagine binari richiesti", 400));
      return;
    }
    // Args needs an object to refer to even when the command reads raw bytes. This one is empty,
    // so a handler that asked for a named member would get "missing".
    Json none = Json::object();
    Args args(none, entry->name, std::move(request.body));
    Table::run(*this, *entry, args, respond);
    return;
  }

  // The limit is inclusive: 65536 bytes are read on this thread, 65537 go to the pool.
  if (request.body.size() <= kInlineBodyBytes) {
    route(std::move(request), respond);
    return;
  }
  // Reading a large body takes long enough to freeze the window: it is read on a worker.
  auto moved = std::make_shared<Request>(std::move(request));
  auto shared = std::make_shared<Respond>(std::move(respond));
  // If the post is refused, the job has not run and the request is still whole. It can therefore
  // be wiped and answered here, through the responder that is shared for this case.
  if (!workers_.post([this, moved, shared] { route(std::move(*moved), *shared); })) {
    wipe(moved->body);
    (*shared)(Reply::error(unknown_storage()));
  }
}

// Runs on the dispatching thread or on a worker, depending on the size of the body. dispatch has
// already found the name in the same fixed table, so the lookup is not tested for nullptr again.
void Commands::route(Request request, const Respond& respond) {
  const Table::Entry& entry = *Table::find(request.command);
  Json object = Json::object();
  // An empty body skips the media type check as well, so a command without arguments needs no
  // content type and its handler sees an empty object.
  if (!request.body.empty()) {
    if (!media_type_is(request.content_type, "application/json")) {
      // A body of the wrong type is never parsed, yet it may still hold a password, so it is wiped
      // before the refusal.
      wipe(request.body);
      respond(Reply::error("Argomenti JSON richiesti", 400));
      return;
    }
    auto parsed = parse_json(request.body);
    // The body is dead once parsed, and it may carry a password.
    wipe(request.body);
    if (!parsed.ok()) {
      // The reader's own description quotes the text it was reading, which may be a password.
      respond(Reply::error(parsed.error().text() == kJsonTooDeep ? std::string(kArgumentsTooDeep) : kBadArguments, 400));
      return;
    }
    object = std::move(parsed).value();
    // Arrays, numbers, strings and null are valid JSON but have no named members; the readers in
    // Args depend on an object.
    if (!object.is_object()) {
      respond(Reply::error("Argomenti JSON non validi: atteso un oggetto", 400));
      return;
    }
  }
  Args args(object, entry.name);
  Table::run(*this, entry, args, respond);
}

// Takes the capture out of the map instead of copying it, in one locked step, so two retries with
// the same id cannot both get it. An empty optional means that nothing is held. If the next import
// fails, import_capture puts the image back.
Result<std::optional<clipboard::Captured>> Commands::take_capture(const std::string& request_id) {
  return storage_.access([&](Backend& b) -> Result<std::optional<clipboard::Captured>> {
    const auto it = b.clipboard.find(request_id);
    if (it == b.clipboard.end()) return std::optional<clipboard::Captured>();
    std::optional<clipboard::Captured> taken(std::move(it->second));
    b.clipboard.erase(it);
    return taken;
  });
}

Reply Commands::read_clipboard_asset(const std::string& request_id) {
  auto stored = take_capture(request_id);
  if (!stored.ok()) return Reply::error(stored.error().text());

  std::optional<clipboard::Captured> captured = std::move(*stored);
  if (!captured) {
    // A retry with the same id imports the image captured before, never the clipboard again.
    auto read = on_main<Result<std::optional<clipboard::Captured>>>([this] { return host_.read_clipboard(); });
    // Failures come in layers: the outer Result fails when the task could not run on the main
    // thread, the inner one when reading the clipboard failed. An empty optional inside a good
    // result means there was no image, and that is answered with null.
    if (!read.ok()) return Reply::error(read.error().text());
    if (!read->ok()) return Reply::error(read->error().text());  // clipboard texts are not coded
    captured = std::move(**read);
    if (!captured) return Reply::json(nullptr);
  }
  return import_capture(request_id, std::move(*captured));
}

// The common end of a paste and of a chosen file. The import and the decision to keep a failed
// capture happen under one hold of the backend lock, so the size test and the insertion see the
// same map.
Reply Commands::import_capture(const std::string& request_id, clipboard::Captured captured) {
  auto imported = storage_.access([&](Backend& b) -> Result<Answer> {
    auto meta = b.import_asset(captured.image);
    if (meta.ok()) return meta;
    // A failed image is kept only while there is room. At the limit it is dropped, and the error
    // text gains a sentence asking the user to settle the older ones.
    if (b.clipboard.size() < clipboard::kMaxStoredCaptures) {
      // The capture is moved only on this failing path. A successful import returned earlier and
      // still needs captured.canvas_data for the reply built below.
      b.clipboard[request_id] = std::move(captured);
      return meta;
    }
    return Error::message(meta.error().text() + kTooManyCaptures);
  });
  // Past this point the capture is intact. Its canvas text is placed in the reply as a JSON
  // string, so quotes and line breaks in it are escaped and the page has to parse it separately.
  if (!imported.ok()) return Reply::error(imported.error().text());
  // Members in the order meta, canvasData.
  std::string body = "{\"meta\":" + imported->dump(-1, ' ', false, Json::error_handler_t::replace) + ",\"canvasData\":" +
                     (captured.canvas_data ? Json(*captured.canvas_data).dump(-1, ' ', false, Json::error_handler_t::replace)
                                           : std::string("null")) +
                     "}";
  return Reply{200, "application/json", std::move(body)};
}

Reply Commands::write_clipboard_asset(const std::string& hash, const std::string& canvas) {
  auto bytes = storage_.access([&](Backend& b) { return b.read_asset(hash); });
  if (!bytes.ok()) return Reply::error(bytes.error().text());
  // The type is derived from the stored bytes, not from a name or a record. This has to happen
  // before the next step moves the bytes into the shared image.
  auto mime = image_mime(*bytes);
  if (!mime.ok()) return Reply::error(mime.error().text());
  auto image = std::make_shared<std::string>(std::move(bytes).value());
  // The backend lock was released after the read, so the main thread can take its time with the
  // clipboard without holding up other commands.
  auto written = on_main<Status>([this, image, mime = *mime, canvas] { return host_.write_clipboard(*image, mime, canvas); });
  if (!written.ok()) return Reply::error(written.error().text());
  // The outer check covered the hand-over to the main thread; this answers with the clipboard's
  // own result.
  return answer(*written);
}

Reply Commands::open_link(const std::string& link) {
  auto opened = on_main<Status>([this, link] { return host_.open_link(link); });
  if (!opened.ok()) return Reply::error(opened.error().text());
  // A link the host turns down is answered with 400, so its text passes masked() unchanged. A
  // failed hand-over to the main thread is reported as an ordinary error instead.
  if (!opened->ok()) return Reply::error(opened->error().text(), 400);
  return Reply::json(nullptr);
}

// Shared by the PDF and PNG exports. Gives an error, an empty optional for a cancelled dialog, or
// a path at which nothing existed when it was checked. The file is not created here, so publishing
// has to guard the name again later.
Result<std::optional<std::string>> Commands::export_destination(const std::string& dialog_title,
                                                                const std::string& title,
                                                                const std::string& extension) {
  DialogRequest ask;
  ask.kind = DialogRequest::Kind::kSaveFile;
  ask.title = ui_language::text(dialog_title);
  ask.default_name = notebook_export::safe_name(title, ui_language::text("Lezione")) + extension;
  auto chosen = dialog(std::move(ask));
  if (!chosen.ok() || !*chosen) return chosen;
  std::string path = **chosen;
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // Adds the extension when the file name has none. In "/a.b/x" the last dot (2) lies before the
  // slash (4), so ".pdf" is added; in "/a/.pdf" the dot (3) directly follows the slash (2), a
  // hidden name, so it becomes "/a/.pdf.pdf"; "/a/x.txt" is kept.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash + 2)) path += extension;
  // The dialog confirmed replacing only the name it showed; an added extension may name another
  // file, and an export never replaces one anyway.
  if (fs::env().lstat(path).ok()) return Error::message(notebook_export::kDestinationExists);
  // Reached only when lstat found nothing. Because lstat looks at the name itself, a symbolic link
  // with a missing target also counts as an existing file.
  return std::optional<std::string>(std::move(path));
}

// A print of the page (its print style sheet shows the lesson's print layout): through the print
// dialog, or into a new PDF file chosen in the save dialog, written under a staging name and
// published only once complete, never over an existing file.
Reply Commands::print_lesson(bool pdf, const std::string& title) {
  const std::string untitled = ui_language::text("Senza titolo");
  PrintRequest request;
  // The print job gets a visible title even for an unnamed lesson. The file name is worked out
  // separately from the raw title, with its own fallback in export_destination.
  request.title = title.empty() ? untitled : title;
  std::string final_path;
  if (pdf) {
    auto chosen = export_destination("Esporta lezione in PDF", title, ".pdf");
    if (!chosen.ok()) return Reply::error(chosen.error().text());
    if (!*chosen) return Reply::json(nullptr);
    final_path = **chosen;
    // The printer is given the staging name, so a half-written PDF does not appear under the name
    // the user chose.
    request.pdf_path = archive::stage_path(final_path);
  }

  // Separates "finished, sent or not" from "failed with a text", because print_page reports both
  // through one callback.
  struct Outcome {
    bool sent = false;
    std::optional<std::string> error;
  };
  // on_main does not fit here: it sends what the task returns, while print_page reports through a
  // callback that may come after the task has ended. The channel is therefore filled from the
  // callback.
  OneShot<Outcome> channel;
  auto sender = std::make_shared<OneShot<Outcome>::Sender>(channel.sender());
  Status posted = host_.post_main([this, sender, request] {
    host_.print_page(request, [sender](Result<bool> done) {
      sender->send(done.ok() ? Outcome{*done, std::nullopt} : Outcome{false, done.error().text()});
    });
  });
  if (!posted.ok()) return Reply::error(posted.error().text());
  auto outcome = channel.receive();
  // Does nothing for a paper print, where no PDF path is set. The result of unlink is ignored
  // because the printer may have failed before it created the file.
  const auto discard = [&] {
    if (request.pdf_path) (void)fs::env().unlink(*request.pdf_path);
  };
  if (!outcome.ok()) {
    discard();
    return Reply::error(outcome.error().text());
  }
  if (outcome->error) {
    discard();
    return Reply::error(*outcome->error);
  }
  // For paper the page learns whether the job was sent, as true or false. For a PDF that flag is
  // not used; the file itself is examined instead.
  if (!pdf) return Reply::json(outcome->sent);

  // The printer wrote the staging file; only a whole PDF gets the chosen name.
  std::string head(5, '\0');
  {
    std::ifstream in(*request.pdf_path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
  }
  // If the file is missing or shorter than five bytes, the zero bytes put into head beforehand
  // remain, at least in part, and the comparison fails. Only the opening marker is compared, not
  // the rest of the file.
  if (head != "%PDF-") {
    discard();
    return Reply::error("Stampa non riuscita: PDF incompleto");
  }
  // The chosen name was free when the dialog closed, but printing takes time and another program
  // may have used it since. A failure here removes the staging file and leaves the chosen name as
  // it is.
  if (Status published = archive::publish(*request.pdf_path, final_path); !published.ok()) {
    discard();
    return Reply::error(published.error().text());
  }
  Answer answer = Answer::object();
  answer["path"] = final_path;
  return Reply::json(answer);
}

// "Insert image from a file" in the window: the file is chosen in the native dialog, read here and
// imported like a pasted image, with the same checks, refusals and retry: a file that failed to
// import is kept under the request id, so "retry" imports those bytes without asking again, and
// cancelling the job forgets them (forget_clipboard_request). The page never holds the bytes.
Reply Commands::choose_image_file(const std::string& request_id) {
  auto held = take_capture(request_id);
  if (!held.ok()) return Reply::error(held.error().text());
  // A held image goes straight to the import, and the dialog is skipped. If it fails again,
  // import_capture stores it again under the same id.
  if (*held) return import_capture(request_id, std::move(**held));

  DialogRequest ask;
  ask.kind = DialogRequest::Kind::kOpenFile;
  ask.title = ui_language::text("Inserisci immagine");
  ask.image_filter = true;
  auto chosen = dialog(std::move(ask));
  if (!chosen.ok()) return Reply::error(chosen.error().text());
  if (!*chosen) return Reply::json(nullptr);
  // The user named this file: a symbolic link to a picture is read as the picture.
  const auto resolved = fs::env().canonical(**chosen);
  const auto unreadable = [](const std::string& why) {
    const std::string text = "Immagine non leggibile: " + why;
    return Reply::error(text, 400);
  };
  // The file system error carries a system error number, which is turned into readable text here.
  // With status 400 the user sees the reason, because masked() leaves such replies alone.
  if (!resolved.ok()) return unreadable(std::generic_category().message(resolved.error().code()));
  const std::string path = *resolved;
  auto bytes = assets::read(path);
  // The cases are told apart by the exact text from assets::read. A change of wording there would
  // not break the build; the user would merely get the general message built by unreadable().
  if (!bytes.ok() && bytes.error().text() == "Asset troppo grande") return Reply::error("Immagine troppo grande o vuota: massimo 12 MiB", 400);
  if (!bytes.ok() && bytes.error().text() == "Asset non regolare") return Reply::error("Immagine non leggibile: non è un file", 400);
  if (!bytes.ok()) return unreadable(bytes.error().text());
  // A picture from a file has no canvas data, so the reply carries null in that member.
  return import_capture(request_id, clipboard::Captured{std::move(bytes).value(), std::nullopt});
}

// A lesson as a PNG picture, in two steps: the file is chosen first (so the page lays out the
// picture only for a user who still wants it), then the page's export layout is painted, cut to
// the area the page names, trimmed of its transparent margins and written under a staging name,
// published only once complete and flushed, never over an existing file.
Reply Commands::choose_png_file(const std::string& title) {
  // The dialog runs before the lock is taken, so the PNG state is not locked while the user
  // decides.
  auto chosen = export_destination("Esporta lezione in PNG", title, ".png");
  std::lock_guard<std::mutex> guard(png_->lock);
  // An earlier choice is cleared first, also when this dialog failed or was cancelled. A later
  // write_png then cannot write to a path the user has since given up.
  png_->path.reset();
  if (!chosen.ok()) return Reply::error(chosen.error().text());
  if (!*chosen) return Reply::json(nullptr);
  png_->path = **chosen;
  Answer answer = Answer::object();
  answer["path"] = **chosen;
  return Reply::json(answer);
}

Reply Commands::write_png(const notebook_export::PixelRect& area) {
  std::optional<std::string> final_path;
  {
    std::lock_guard<std::mutex> guard(png_->lock);
    // Swapping takes the path out and leaves the state empty, so one choice allows one attempt. A
    // second write_png, or a retry after a failure, is refused until a file is chosen again.
    final_path.swap(png_->path);
  }
  if (!final_path) return Reply::error("Nessun file scelto per l'immagine", 400);

  // The picture arrives through a callback of snapshot_page, as with printing, so a channel is
  // used directly. It carries a Result, hence the two checks after receive().
  OneShot<Result<notebook_export::Pixels>> channel;
  auto sender = std::make_shared<OneShot<Result<notebook_export::Pixels>>::Sender>(channel.sender());
  Status posted = host_.post_main([this, sender] {
    host_.snapshot_page([sender](Result<notebook_export::Pixels> painted) { sender->send(std::move(painted)); });
  });
  // Failures keep the export's name in front, so an encrypted notebook's masking lets them through.
  const auto failed = [](const Error& error) {
    // Sent without the 400 status, unlike the refusals below: these are failures of the program or
    // the disk, not something a different area would cure.
    const std::string text = kPngFailed + error.text();
    return Reply::error(text);
  };
  if (!posted.ok()) return failed(posted.error());
  auto received = channel.receive();
  if (!received.ok()) return failed(received.error());
  if (!received->ok()) return failed(received->error());
  const notebook_export::Pixels& pixels = **received;

  // The page measures in CSS pixels; the painter may use more per CSS pixel on a dense screen.
  const auto device = [&](int value) { return static_cast<int>(value * pixels.scale + 0.5); };
  // Adding 0.5 before the cut to int rounds to the nearest pixel for these non-negative values: at
  // scale 1.25, 33 becomes 41.25 and then 41, and 34 becomes 42.5 and then 43. The four values are
  // rounded separately, and clip fits the area to the painted picture.
  const auto inside = notebook_export::clip(pixels, {device(area.x), device(area.y), device(area.width), device(area.height)});
  // Trims the transparent margin inside the clipped area. An area outside the picture and one with
  // nothing opaque both leave shown empty, so one refusal covers them.
  const auto shown = inside ? notebook_export::opaque_bounds(pixels, *inside) : std::nullopt;
  // Nothing to paint, or too much to encode, is the user's to change: a refusal, not a failure.
  if (!shown) return Reply::error(notebook_export::kPngEmpty, 400);
  auto bytes = notebook_export::encode_png(pixels, *shown);
  // Recognised by its text. Splitting the lesson or choosing a smaller area can help, so it is
  // sent as a 400 refusal, while other encoder errors take the failure path.
  if (!bytes.ok() && bytes.error().text() == notebook_export::kPngTooLarge) return Reply::error(notebook_export::kPngTooLarge, 400);
  if (!bytes.ok()) return failed(bytes.error());

  const std::string staging = archive::stage_path(*final_path);
  // Opened before the StagedFile guard is made, so a failure to create the staging file returns
  // without a guard on that name.
  auto file = archive::exclusive_file(staging);
  if (!file.ok()) return failed(file.error());
  archive::StagedFile staged(staging);
  // Each step runs only if the one before succeeded: write, close, flush to disk, publish.
  // Publishing last matters, since a name published before the flush could point to incomplete
  // data after a power loss.
  Status written = archive::write_all(file->get(), *bytes);
  if (written.ok()) written = file->close();
  if (written.ok()) written = archive::sync_file(staging);
  if (written.ok()) written = archive::publish(staging, *final_path);
  if (!written.ok()) return failed(written.error());
  // Reached only after the file has its final name. The failure return above leaves the guard in
  // force over the staging file.
  staged.keep();
  Answer answer = Answer::object();
  answer["path"] = *final_path;
  // The size of the picture actually written, in device pixels and after trimming, so it can
  // differ from the area the page asked for.
  answer["width"] = shown->width;
  answer["height"] = shown->height;
  return Reply::json(answer);
}

Reply Commands::export_markdown(const std::string& session, std::uint64_t revision, bool consent) {
  // The exchange tests and sets the flag in one step, so of two simultaneous calls one goes on.
  // The guard below is created only after this line; placed earlier, a refused call would clear
  // the flag of the export that is still running.
  if (export_->running.exchange(true)) return Reply::error("Esportazione già in corso");
  struct Finished {
    ExportMonitor& monitor;
    // Clears the flag on each way out, a cancelled dialog and an exception included. Without it
    // one failed export would block later ones until the program restarts.
    ~Finished() { monitor.running = false; }
  } finished{*export_};
  // Reset after the flag is won and before the dialog. A cancel left from an earlier export is
  // forgotten, while one sent during the dialog survives and is seen at the first progress call.
  export_->cancel = false;
  export_->done = 0;
  export_->total = 0;

  // The consent is checked before the dialog, so nothing is asked or written without it.
  Status allowed = storage_.access([&](Backend& b) { return b.export_allowed(consent); });
  if (!allowed.ok()) return answer(allowed);
  DialogRequest ask;
  ask.kind = DialogRequest::Kind::kSaveFile;
  ask.title = ui_language::text("Esporta quaderno in Markdown");
  ask.default_name = ui_language::text("Quaderno Markdown");
  auto chosen = dialog(std::move(ask));
  if (!chosen.ok()) return Reply::error(chosen.error().text());
  // A cancelled dialog ends here with null; the guard still marks the export as finished.
  if (!*chosen) return Reply::json(nullptr);

  const std::string untitled = ui_language::text("Senza titolo");
  std::shared_ptr<ExportMonitor> monitor = export_;
  // Called by the export as it advances. Returning false is how a raised cancel flag reaches it;
  // true lets it go on.
  const auto progress = [monitor](std::size_t done, std::size_t total) {
    monitor->done = done;
    monitor->total = total;
    return !monitor->cancel.load();
  };
  // The backend lock is held for the whole export, so commands that need the backend wait until it
  // ends. export_progress and cancel_export stay usable because they touch only the monitor's
  // atomics and run without a free worker. Consent is passed again, since the lock was released
  // while the dialog was open.
  return answer(storage_.access(
      [&](Backend& b) { return b.export_markdown(**chosen, session, revision, consent, untitled, progress); }));
}

}  // namespace velmora
