#include "main/commands.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "archive/password.h"
#include "main/secret.h"
#include "ui_language/ui_language.h"

namespace velmora {
namespace {

constexpr const char* kOpenTitle = "Apri archivio Velmora Notes";
constexpr const char* kArchiveFile = "Quaderno.velmoranotes";
constexpr const char* kTooManyCaptures = ". Troppe importazioni pendenti: annulla o risolvi quelle precedenti.";

// Bodies up to this size are read on the calling thread (the window's main thread): an ordinary
// command's arguments are a few hundred bytes; a save patch or a whole workspace is larger.
constexpr size_t kInlineBodyBytes = 64 * 1024;

const std::vector<std::string_view> kCommandNames = {
    "startup_archive", "load_workspace", "archive_info", "inspect_recovery", "restore_workspace",
    "save_patch", "save_workspace", "load_lesson", "search_archive", "rebuild_search",
    "exit_after_save", "cancel_close", "frontend_ready", "unlock_archive", "activate_archive",
    "cancel_prepared_archive", "plaintext_copies", "cleanup_plaintext", "archive_action", "import_asset",
    "asset_info", "read_asset", "asset_needs_recovery", "restore_asset", "read_clipboard_asset",
    "write_clipboard_asset", "forget_clipboard_request", "native_standard_paste", "set_ui_language",
    "ui_language_preferences", "backup_status", "backup_start", "backup_settings", "backup_folder",
    "backup_verify", "launch_pending",
};

// A refused argument; thrown only between the argument readers and dispatch(), never further.
struct ArgumentError {
  std::string text;
};

// Reads typed members of the argument object. "T?" members may be null or absent.
class Args {
 public:
  Args(Json& object, std::string_view command) : object_(object), command_(command) {}

  std::string str(const char* key) {
    const Json& v = required(key);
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
    Json* v = required_member ? &required(key) : optional(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(key, required_member ? "expected a string" : "expected a string or null");
    auto& stored = v->get_ref<std::string&>();
    std::optional<std::string> value(stored);
    wipe(stored);
    return value;
  }
  std::uint64_t u64(const char* key) {
    const Json& v = required(key);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    fail(key, "expected a non-negative integer");
  }
  bool boolean(const char* key) {
    const Json& v = required(key);
    if (!v.is_boolean()) fail(key, "expected a boolean");
    return v.get<bool>();
  }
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
  Json object(const char* key) {
    const Json& v = required(key);
    if (!v.is_object()) fail(key, "expected an object");
    return v;
  }

 private:
  static bool is_string_array(const Json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& item) { return item.is_string(); });
  }
  Json& required(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end()) fail(key, "missing");
    return *it;
  }
  Json* optional(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  [[noreturn]] void fail(const char* key, const char* what) {
    throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + what};
  }

  Json& object_;
  std::string command_;
};

// Passwords of one command; wiped when the last holder drops them.
struct Secrets {
  std::optional<std::string> password;
  std::optional<std::string> confirmation;
  std::optional<std::string> current;
  ~Secrets() {
    for (auto* text : {&password, &confirmation, &current}) {
      if (*text) wipe(**text);
    }
  }
};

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

const std::vector<std::string_view>& command_names() { return kCommandNames; }

bool carries_password(std::string_view command) {
  return command == "restore_workspace" || command == "unlock_archive" || command == "archive_action" ||
         command == "backup_verify";
}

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

template <class T>
Result<T> Commands::on_main(std::function<T()> task) {
  OneShot<T> channel;
  // The sender travels with the task alone: a task that is dropped unrun closes the channel.
  auto sender = std::make_shared<typename OneShot<T>::Sender>(channel.sender());
  Status posted = host_.post_main([sender = std::move(sender), task = std::move(task)] { sender->send(task()); });
  if (!posted.ok()) return posted.error();
  return channel.receive();
}

Result<std::optional<std::string>> Commands::dialog(DialogRequest request) {
  return on_main<std::optional<std::string>>([this, request = std::move(request)] { return host_.run_dialog(request); });
}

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

void Commands::direct(const std::string& name, const Json& args, const Respond& respond) {
  (void)args;
  if (name == "cancel_close") {
    lifecycle_.cancel_close();
    respond(Reply::json(nullptr));
  } else if (name == "frontend_ready") {
    lifecycle_.frontend_ready();
    respond(Reply::json(nullptr));
  } else if (name == "native_standard_paste") {
    respond(answer(host_.post_main([this] { host_.standard_paste(); })));
  } else if (name == "ui_language_preferences") {
    Answer list = Answer::array();
    if (preferences_) {
      for (auto& locale : preferences_()) list.push_back(std::move(locale));
    }
    respond(Reply::json(list));
  } else if (name == "launch_pending") {
    respond(Reply::json(launches_ != nullptr && launches_->waiting()));
  }
}

Respond Commands::masked(Respond respond) {
  return [this, respond = std::move(respond)](Reply reply) {
    if (reply.status >= 500) reply.body = diagnostics::ipc(reply.body, storage_.sensitive());
    respond(std::move(reply));
  };
}

void Commands::dispatch(Request request, Respond respond) {
  respond = masked(std::move(respond));
  const std::string& name = request.command;
  if (std::find(kCommandNames.begin(), kCommandNames.end(), name) == kCommandNames.end()) {
    // Only a short, plain name is echoed back: the page chose it.
    const bool plain = name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
                         return std::islower(c) || std::isdigit(c) || c == '_';
                       });
    wipe(request.body);
    respond(Reply::error(plain ? "Comando sconosciuto: " + name : std::string("Comando sconosciuto"), 404));
    return;
  }
  if (carries_password(name)) keep_out_of_core_dumps();
  if (request.body.size() > kMaxBodyBytes) {
    wipe(request.body);
    respond(Reply::error(kBodyTooLarge, 413));
    return;
  }

  if (name == "import_asset") {
    if (!media_type_is(request.content_type, "application/octet-stream")) {
      respond(Reply::error("Dati immagine binari richiesti", 400));
      return;
    }
    auto bytes = std::make_shared<std::string>(std::move(request.body));
    on_worker(std::move(respond), [this, bytes] {
      return answer(storage_.access([&](Backend& b) { return b.import_asset(*bytes); }));
    });
    return;
  }

  if (request.body.size() <= kInlineBodyBytes) {
    route(std::move(request), respond);
    return;
  }
  // Reading a large body takes long enough to freeze the window: it is read on a worker.
  auto moved = std::make_shared<Request>(std::move(request));
  auto shared = std::make_shared<Respond>(std::move(respond));
  if (!workers_.post([this, moved, shared] { route(std::move(*moved), *shared); })) {
    wipe(moved->body);
    (*shared)(Reply::error(unknown_storage()));
  }
}

void Commands::route(Request request, const Respond& respond) {
  const std::string& name = request.command;
  Json object = Json::object();
  if (!request.body.empty()) {
    if (!media_type_is(request.content_type, "application/json")) {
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
    if (!object.is_object()) {
      respond(Reply::error("Argomenti JSON non validi: atteso un oggetto", 400));
      return;
    }
  }

  try {
    Args args(object, name);
    if (name == "cancel_close" || name == "frontend_ready" || name == "native_standard_paste" ||
        name == "ui_language_preferences" || name == "launch_pending") {
      direct(name, object, respond);
    } else if (name == "set_ui_language") {
      const auto locale = args.str("locale");
      Status selected = ui_language::select(locale);
      if (!selected.ok()) {
        respond(answer(selected));
        return;
      }
      if (!host_.post_main([this] { host_.localize_menu(); }).ok()) {
        respond(Reply::error("UI menu unavailable"));
        return;
      }
      respond(Reply::json(nullptr));
    } else if (name == "startup_archive") {
      on_worker(std::move(respond), [this] { return answer(storage_.access([](Backend& b) { return b.startup_archive(); })); });
    } else if (name == "load_workspace") {
      auto initial = args.opt_str("initialRaw");
      on_worker(std::move(respond), [this, initial] {
        return answer(storage_.access([&](Backend& b) { return b.load_workspace(initial); }));
      });
    } else if (name == "archive_info") {
      on_worker(std::move(respond), [this] { return answer(storage_.access([](Backend& b) { return b.archive_info(); })); });
    } else if (name == "inspect_recovery") {
      on_worker(std::move(respond), [this] { return answer(storage_.access([](Backend& b) { return b.inspect_recovery(); })); });
    } else if (name == "restore_workspace") {
      auto secrets = std::make_shared<Secrets>();
      secrets->password = args.take_secret("password", false);
      if (secrets->password && !acceptable_password(*secrets->password)) {
        respond(Reply::error("Password non valida", 400));
        return;
      }
      on_worker(std::move(respond), [this, secrets] {
        return answer(storage_.access([&](Backend& b) { return b.restore_key(secrets->password); }));
      });
    } else if (name == "save_patch" || name == "save_workspace") {
      auto raw = std::make_shared<std::string>(args.str("raw"));
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      const bool patch = name == "save_patch";
      on_worker(std::move(respond), [this, raw, session, revision, patch] {
        return answer(storage_.access([&](Backend& b) {
          return patch ? b.save_patch(*raw, session, revision) : b.save_workspace(*raw, session, revision);
        }));
      });
    } else if (name == "load_lesson") {
      auto id = args.str("id");
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      on_worker(std::move(respond), [this, id, session, revision] {
        return answer(storage_.access([&](Backend& b) { return b.load_lesson(id, session, revision); }));
      });
    } else if (name == "search_archive") {
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      auto query = args.str("query");
      const auto offset = args.u64("offset");
      const auto limit = args.u64("limit");
      on_worker(std::move(respond), [this, session, revision, query, offset, limit] {
        return answer(storage_.access([&](Backend& b) { return b.search(session, revision, query, offset, limit); }));
      });
    } else if (name == "rebuild_search") {
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      on_worker(std::move(respond), [this, session, revision] {
        return answer(storage_.access([&](Backend& b) { return b.rebuild_search(session, revision); }));
      });
    } else if (name == "exit_after_save") {
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      on_worker(std::move(respond), [this, session, revision] {
        Status finished = storage_.access([&](Backend& b) { return b.finish_exit(session, revision); });
        if (!finished.ok()) return answer(finished);
        lifecycle_.approve_exit();
        if (!host_.post_main([this] { host_.quit(); }).ok()) return Reply::error(unknown_storage());
        return Reply::json(nullptr);
      });
    } else if (name == "unlock_archive") {
      auto secrets = std::make_shared<Secrets>();
      secrets->password = args.take_secret("password", true);
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      on_worker(std::move(respond), [this, secrets, session, revision] {
        return answer(storage_.access([&](Backend& b) { return b.unlock(*secrets->password, session, revision); }));
      });
    } else if (name == "activate_archive") {
      auto token = args.str("token");
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      on_worker(std::move(respond), [this, token, session, revision] {
        return answer(storage_.access([&](Backend& b) { return b.activate(token, session, revision); }));
      });
    } else if (name == "cancel_prepared_archive") {
      on_worker(std::move(respond), [this] { return answer(storage_.access([](Backend& b) { return b.cancel_prepared(); })); });
    } else if (name == "plaintext_copies") {
      on_worker(std::move(respond), [this] { return answer(storage_.access([](Backend& b) { return b.plaintext_copies(); })); });
    } else if (name == "cleanup_plaintext") {
      (void)args.boolean("consent");
      (void)args.strings("cleanupFiles");
      on_worker(std::move(respond), [this] {
        return answer(storage_.access(
            [](Backend&) -> Result<Answer> { return Error::message(std::string(diagnostics::kCleanupPlaintextText)); }));
      });
    } else if (name == "archive_action") {
      auto secrets = std::make_shared<Secrets>();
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
      if (secrets->password && !acceptable_password(*secrets->password)) {
        respond(Reply::error("Password non valida", 400));
        return;
      }
      if (secrets->password && secrets->confirmation != secrets->password) {
        respond(Reply::error("Le password non coincidono", 400));
        return;
      }
      if (secrets->current && !acceptable_password(*secrets->current)) {
        respond(Reply::error("Password corrente non valida", 400));
        return;
      }
      static const std::vector<std::string_view> kKinds = {"new", "open", "copy", "migrate", "encrypt", "decrypt",
                                                           "change-password"};
      if (std::find(kKinds.begin(), kKinds.end(), request->kind) == kKinds.end() ||
          (launched && request->kind != "open")) {
        respond(Reply::error("Operazione archivio non valida", 400));
        return;
      }
      on_worker(std::move(respond), [this, secrets, request, launched] {
        if (launched) {
          // The desktop already chose the file: no dialog. Nothing waiting is a cancelled choice.
          std::optional<std::string> path = launches_ ? launches_->take() : std::nullopt;
          if (!path) return Reply::json(nullptr);
          request->path = std::move(*path);
          return answer(storage_.access([&](Backend& b) { return b.prepare_key(*request); }));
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
        auto chosen = dialog(std::move(ask));
        if (!chosen.ok()) return Reply::error(chosen.error().text());
        if (!*chosen) return Reply::json(nullptr);
        request->path = kind == "open" ? **chosen : with_archive_extension(**chosen);
        request->password = secrets->password;
        request->current_password = secrets->current;
        Reply reply = answer(storage_.access([&](Backend& b) { return b.prepare_key(*request); }));
        for (auto* text : {&request->password, &request->current_password}) {
          if (*text) wipe(**text);
        }
        return reply;
      });
    } else if (name == "asset_info" || name == "asset_needs_recovery" || name == "restore_asset") {
      auto hash = args.str("hash");
      on_worker(std::move(respond), [this, name, hash] {
        return answer(storage_.access([&](Backend& b) {
          if (name == "asset_info") return b.asset_info(hash);
          if (name == "asset_needs_recovery") return b.asset_needs_recovery(hash);
          return b.restore_asset(hash);
        }));
      });
    } else if (name == "read_asset") {
      auto hash = args.str("hash");
      on_worker(std::move(respond), [this, hash] {
        auto bytes = storage_.access([&](Backend& b) { return b.read_asset(hash); });
        if (!bytes.ok()) return Reply::error(bytes.error().text());
        return Reply::bytes(std::move(bytes).value());
      });
    } else if (name == "read_clipboard_asset") {
      auto request_id = args.str("requestId");
      if (request_id.size() > clipboard::kMaxRequestIdBytes) {
        respond(Reply::error("Richiesta clipboard non valida", 400));
        return;
      }
      on_worker(std::move(respond), [this, request_id] { return read_clipboard_asset(request_id); });
    } else if (name == "write_clipboard_asset") {
      auto hash = args.str("hash");
      auto canvas = args.str("canvasData");
      if (canvas.size() > clipboard::kMaxCanvasBytes) {
        respond(Reply::error("Metadati clipboard troppo grandi", 400));
        return;
      }
      on_worker(std::move(respond), [this, hash, canvas] { return write_clipboard_asset(hash, canvas); });
    } else if (name == "forget_clipboard_request") {
      auto request_id = args.str("requestId");
      on_worker(std::move(respond), [this, request_id] {
        return answer(storage_.access([&](Backend& b) -> Result<Answer> {
          b.clipboard.erase(request_id);
          return Answer(nullptr);
        }));
      });
    } else if (name == "backup_status") {
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      auto origin = args.opt_str("origin");
      on_worker(std::move(respond), [this, session, revision, origin] {
        return answer(storage_.access([&](Backend& b) { return b.backup_status(session, revision, origin); }));
      });
    } else if (name == "backup_start") {
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      const bool manual = args.boolean("manual");
      on_worker(std::move(respond), [this, session, revision, manual] {
        return answer(storage_.access([&](Backend& b) { return b.backup_start(session, revision, manual); }));
      });
    } else if (name == "backup_settings") {
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      auto settings = args.object("settings");
      on_worker(std::move(respond), [this, session, revision, settings] {
        return answer(storage_.access([&](Backend& b) { return b.backup_settings(session, revision, settings); }));
      });
    } else if (name == "backup_folder") {
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      const bool reset = args.boolean("reset");
      on_worker(std::move(respond), [this, session, revision, reset] {
        std::optional<std::string> folder;
        if (!reset) {
          auto chosen = backup_picker(true);
          if (!chosen.ok()) return Reply::error(chosen.error().text());
          if (!*chosen) return Reply::json(nullptr);  // a cancelled choice changes nothing
          folder = std::move(*chosen);
        }
        return answer(storage_.access([&](Backend& b) { return b.backup_folder(session, revision, folder); }));
      });
    } else if (name == "backup_verify") {
      auto session = args.str("session");
      const auto revision = args.u64("revision");
      auto origin = args.opt_str("origin");
      auto entry = args.str("entry");
      auto secrets = std::make_shared<Secrets>();
      secrets->password = args.take_secret("password", false);
      const bool restore = args.boolean("restore");
      const bool consent = args.boolean("consent");
      if (restore && !consent) {
        respond(Reply::error("Conferma esplicita necessaria per ripristinare una copia", 400));
        return;
      }
      if (secrets->password && !acceptable_password(*secrets->password)) {
        respond(Reply::error("Password backup non valida", 400));
        return;
      }
      on_worker(std::move(respond), [this, session, revision, origin, entry, secrets, restore] {
        std::optional<std::string> target;
        if (restore) {
          auto chosen = backup_picker(false);
          if (!chosen.ok()) return Reply::error(chosen.error().text());
          if (!*chosen) return Reply::json(nullptr);
          // A new archive file, named as the archive dialogs name theirs.
          target = with_archive_extension(**chosen);
        }
        auto verified = storage_.access(
            [&](Backend& b) { return b.backup_verify(session, revision, origin, entry, secrets->password, target); });
        // The restored copy may be opened at once, like a file handed over by the desktop.
        if (restore && launches_ && verified.ok() && verified->is_string()) launches_->put(verified->get<std::string>());
        return answer(std::move(verified));
      });
    }
  } catch (const ArgumentError& error) {
    respond(Reply::error(error.text, 400));
  }
}

Reply Commands::read_clipboard_asset(const std::string& request_id) {
  auto stored = storage_.access([&](Backend& b) -> Result<std::optional<clipboard::Captured>> {
    const auto it = b.clipboard.find(request_id);
    if (it == b.clipboard.end()) return std::optional<clipboard::Captured>();
    std::optional<clipboard::Captured> taken(std::move(it->second));
    b.clipboard.erase(it);
    return taken;
  });
  if (!stored.ok()) return Reply::error(stored.error().text());

  std::optional<clipboard::Captured> captured = std::move(*stored);
  if (!captured) {
    // A retry with the same id imports the image captured before, never the clipboard again.
    auto read = on_main<Result<std::optional<clipboard::Captured>>>([this] { return host_.read_clipboard(); });
    if (!read.ok()) return Reply::error(read.error().text());
    if (!read->ok()) return Reply::error(read->error().text());  // clipboard texts are not coded
    captured = std::move(**read);
    if (!captured) return Reply::json(nullptr);
  }

  auto imported = storage_.access([&](Backend& b) -> Result<Answer> {
    auto meta = b.import_asset(captured->image);
    if (meta.ok()) return meta;
    if (b.clipboard.size() < clipboard::kMaxStoredCaptures) {
      b.clipboard[request_id] = std::move(*captured);
      return meta;
    }
    return Error::message(meta.error().text() + kTooManyCaptures);
  });
  if (!imported.ok()) return Reply::error(imported.error().text());
  // Members in the order meta, canvasData.
  std::string body = "{\"meta\":" + imported->dump(-1, ' ', false, Json::error_handler_t::replace) + ",\"canvasData\":" +
                     (captured->canvas_data ? Json(*captured->canvas_data).dump(-1, ' ', false, Json::error_handler_t::replace)
                                            : std::string("null")) +
                     "}";
  return Reply{200, "application/json", std::move(body)};
}

Reply Commands::write_clipboard_asset(const std::string& hash, const std::string& canvas) {
  auto bytes = storage_.access([&](Backend& b) { return b.read_asset(hash); });
  if (!bytes.ok()) return Reply::error(bytes.error().text());
  auto mime = image_mime(*bytes);
  if (!mime.ok()) return Reply::error(mime.error().text());
  auto image = std::make_shared<std::string>(std::move(bytes).value());
  auto written = on_main<Status>([this, image, mime = *mime, canvas] { return host_.write_clipboard(*image, mime, canvas); });
  if (!written.ok()) return Reply::error(written.error().text());
  return answer(*written);
}

}  // namespace velmora
