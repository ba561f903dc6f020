// velmora-cli: the headless command host, for scripting and recovery.
//
// It serves the window's command table over standard input and output, one JSON request per
// line and one JSON answer per line:
//   in:  {"id": 1, "cmd": "load_workspace", "args": {...}}
//        "bodyFile": PATH carries the raw bytes of import_asset; "dialog": PATH or null answers the
//        file dialog a command shows (absent counts as cancelled).
//   out: {"id": 1, "ok": VALUE} | {"id": 1, "err": "TEXT"} | {"id": 1, "okBase64": "..."}
//        and {"event": NAME} for the events the window would send to the editor.
// Requests run one at a time, in order. The clipboard is kept in memory. The process ends after
// an approved exit_after_save, or at the end of input once the backup runs in progress have
// finished, as the window's exit waits for them. Lines may carry passwords: they are read
// straight from the descriptor into buffers that are wiped, never into a stream's buffer.
//
// `velmora-cli export-markdown DIR` exports the selected notebook as the new Markdown folder DIR
// through the same commands. An encrypted notebook's password is asked on the terminal (never
// taken from the command line or the environment), and so is the consent to write files that
// are not encrypted. Ctrl+C cancels the export and leaves nothing behind.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.h"
#include "core/canonical_json.h"
#include "main/commands.h"
#include "main/lifecycle.h"
#include "main/runtime.h"
#include "main/secret.h"
#include "ui_language/ui_language.h"

namespace velmora {
namespace {

std::string base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

std::string text_json(const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

void write_line(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

// The window's services, answered from the request and from memory. The "main thread" is the
// thread of main(), which runs posted tasks while it waits for an answer.
class CliHost : public Host {
 public:
  Status post_main(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Error::message("Host di comando chiuso");
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
    return ok_status();
  }
  void emit(const std::string& event) override { write_line("{\"event\":" + text_json(event) + "}"); }
  void quit() override { quit_ = true; }
  void localize_menu() override {}
  void standard_paste() override {}
  Result<std::optional<clipboard::Captured>> read_clipboard() override { return clipboard_; }
  Status write_clipboard(const std::string& image, const std::string& mime, const std::string& canvas) override {
    (void)mime;
    clipboard_ = clipboard::Captured{image, canvas};
    return ok_status();
  }
  std::optional<std::string> run_dialog(const DialogRequest& request) override {
    (void)request;
    return dialog_;
  }

  void set_dialog(std::optional<std::string> answer) { dialog_ = std::move(answer); }
  bool quitting() const { return quit_; }

  // Runs posted tasks until `reply` holds a value.
  Reply wait(const std::shared_ptr<std::optional<Reply>>& reply) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      if (*reply) return std::move(**reply);
      wake_.wait(lock);
    }
  }
  void deliver(const std::shared_ptr<std::optional<Reply>>& slot, Reply reply) {
    {
      std::lock_guard lock(mutex_);
      *slot = std::move(reply);
    }
    wake_.notify_all();
  }
  void drain() {
    std::unique_lock lock(mutex_);
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  // The main loop's end: later posts are refused and queued tasks dropped unrun, so a worker
  // waiting on one is released.
  void close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(tasks_);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<std::string> dialog_;
  std::optional<clipboard::Captured> clipboard_;
  bool quit_ = false;
  bool closed_ = false;  // guarded by mutex_
};

// Lines of standard input, read straight from the descriptor so that no stream buffer keeps a
// copy; the read buffer is wiped as it is consumed and when the reader goes.
class LineReader {
 public:
  LineReader() = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { explicit_bzero(buffer_.data(), buffer_.size()); }

  // Gathers the next line (without its newline) into `line`; false at the end of input. A last
  // line without a newline still counts.
  bool next(PieceBuffer& line) {
    for (;;) {
      if (start_ == end_) {
        explicit_bzero(buffer_.data(), end_);
        start_ = end_ = 0;
        const ssize_t n = eof_ ? 0 : ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          eof_ = true;
          return line.size() > 0;
        }
        end_ = static_cast<std::size_t>(n);
      }
      const char* begin = buffer_.data() + start_;
      const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
      const std::size_t length = newline ? static_cast<std::size_t>(newline - begin) : end_ - start_;
      line.append(begin, length);
      start_ += length;
      if (newline) {
        ++start_;
        return true;
      }
    }
  }

 private:
  std::array<char, 65536> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

std::string answer_line(const Json& id, const Reply& reply) {
  const std::string head = "{\"id\":" + id.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (reply.status >= 400) return head + ",\"err\":" + text_json(reply.body) + "}";
  if (reply.content_type == "application/octet-stream") return head + ",\"okBase64\":\"" + base64(reply.body) + "\"}";
  return head + ",\"ok\":" + reply.body + "}";
}

// The request of one input line, or the reason it is not one.
Result<Request> request_of(const std::string& line, Json& id, CliHost& host) {
  auto parsed = parse_json(line);
  // The reader's own description quotes the line, which may hold a password.
  if (!parsed.ok()) {
    return Error::message(parsed.error().text() == kJsonTooDeep ? "Richiesta non valida: annidamento oltre 1000 livelli"
                                                                : "Richiesta non valida: JSON non leggibile");
  }
  Json& object = *parsed;
  // The arguments travel on as a text of their own; their copy in here is wiped when it goes.
  struct WipeOnReturn {
    Json& value;
    ~WipeOnReturn() { wipe_strings(value); }
  } wipe_on_return{object};
  if (!object.is_object()) return Error::message("Richiesta non valida: atteso un oggetto");
  if (const auto it = object.find("id"); it != object.end()) id = *it;
  const auto cmd = object.find("cmd");
  if (cmd == object.end() || !cmd->is_string()) return Error::message("Richiesta non valida: `cmd` deve essere un testo");
  const auto dialog = object.find("dialog");
  if (dialog != object.end() && !dialog->is_string() && !dialog->is_null()) {
    return Error::message("Richiesta non valida: `dialog` deve essere un percorso o null");
  }
  host.set_dialog(dialog != object.end() && dialog->is_string() ? std::optional<std::string>(dialog->get<std::string>())
                                                                  : std::nullopt);
  Request request;
  request.command = cmd->get<std::string>();
  if (const auto body_file = object.find("bodyFile"); body_file != object.end()) {
    if (!body_file->is_string()) return Error::message("Richiesta non valida: `bodyFile` deve essere un percorso");
    std::ifstream in(body_file->get<std::string>(), std::ios::binary);
    if (!in) return Error::message("File del corpo non leggibile: " + body_file->get<std::string>());
    request.content_type = "application/octet-stream";
    request.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return request;
  }
  const auto args = object.find("args");
  if (args != object.end() && !args->is_object() && !args->is_null()) {
    return Error::message("Richiesta non valida: `args` deve essere un oggetto");
  }
  request.content_type = "application/json";
  request.body = args != object.end() && args->is_object() ? args->dump() : "{}";
  return request;
}

constexpr const char* kUsage =
    "Uso: velmora-cli < richieste\n"
    "Serve i comandi di Velmora Notes senza finestra: una richiesta JSON per riga sull’ingresso,\n"
    "una risposta JSON per riga sull’uscita, sulla stessa cartella dati dell’app.\n"
    "  richiesta: {\"id\": 1, \"cmd\": \"load_workspace\", \"args\": {}}\n"
    "  risposta:  {\"id\": 1, \"ok\": VALORE} oppure {\"id\": 1, \"err\": \"TESTO\"}\n"
    "Chiudi l’app prima: un archivio aperto è bloccato.\n"
    "\n"
    "Uso: velmora-cli export-markdown CARTELLA\n"
    "Esporta il quaderno selezionato nella nuova CARTELLA di file Markdown; la password di un\n"
    "archivio cifrato e il consenso ai file non cifrati si chiedono solo dal terminale.\n";

void serve(const std::string& line, CliHost& host, Commands& commands) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  Json id = nullptr;
  auto request = request_of(line, id, host);
  if (!request.ok()) {
    write_line(answer_line(id, Reply::error(request.error().text(), 400)));
    return;
  }
  auto slot = std::make_shared<std::optional<Reply>>();
  commands.dispatch(std::move(request).value(), [&host, slot](Reply reply) { host.deliver(slot, std::move(reply)); });
  const Reply reply = host.wait(slot);
  host.drain();  // events posted with the answer go out before the next request
  write_line(answer_line(id, reply));
}

int run() {
  auto dir = backend::data_dir_from_environment();
  if (!dir.ok()) {
    std::cerr << dir.error().text() << std::endl;
    return 1;
  }
  CliHost host;
  Lifecycle lifecycle([&host] { (void)host.post_main([&host] { host.emit(kSaveBeforeExitEvent); }); });
  auto backend = std::make_shared<Backend>(*dir);
  backend->set_incremental(true);
  Runtime runtime(host, backend, lifecycle, 2, [] { return std::vector<std::string>{}; });

  LineReader input;
  PieceBuffer gathered;
  while (!host.quitting() && input.next(gathered)) {
    std::string line = gathered.take();
    serve(line, host, runtime.commands());
    wipe(line);
  }
  if (!host.quitting()) {
    // The end of input is this host's way of closing. The window closes only through
    // exit_after_save, which waits for the backup runs; so does this, or a run would be cut
    // short with its copy half written and its catalog entry left pending. Nothing else is
    // served any more, so the main thread may block here.
    (void)runtime.storage().access([](Backend& b) { return b.finish_backups(); });
  }
  // The order of ending of main/runtime.h: the main loop first, then the pool.
  host.close();
  runtime.stop();
  return 0;
}

// --- export-markdown ---------------------------------------------------------------------------

// The interface language of the environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), English when
// none of the five is asked for.
void select_environment_language() {
  std::vector<std::string> names;
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    std::string_view list = value;
    while (!list.empty()) {
      const auto colon = list.find(':');
      names.emplace_back(list.substr(0, colon));
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  }
  for (const std::string& wanted : ui_language::preferences_from(names)) {
    for (const auto locale : ui_language::kLocales) {
      if (locale.substr(0, 2) == std::string_view(wanted).substr(0, 2)) {
        (void)ui_language::select(locale);
        return;
      }
    }
  }
}

// The controlling terminal, read with echo off while a password is typed.
class Terminal {
 public:
  Terminal() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC)) {}
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool available() const { return fd_ >= 0; }

  // One line typed after `prompt`, without its end; std::nullopt at the end of input.
  std::optional<std::string> ask(const std::string& prompt, bool secret) {
    say(prompt);
    termios saved {};
    const bool hide = secret && ::tcgetattr(fd_, &saved) == 0;
    if (hide) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(fd_, TCSAFLUSH, &quiet);
    }
    std::string line;
    char c = 0;
    bool ended = true;
    while (::read(fd_, &c, 1) == 1) {
      if (c == '\n') {
        ended = false;
        break;
      }
      line += c;
    }
    if (hide) {
      ::tcsetattr(fd_, TCSAFLUSH, &saved);
      say("\n");
    }
    if (ended && line.empty()) return std::nullopt;
    return line;
  }
  void say(const std::string& text) {
    if (fd_ >= 0) (void)!::write(fd_, text.data(), text.size());
  }

 private:
  int fd_;
};

int run_export(const std::string& folder) {
  select_environment_language();
  const auto say = [](const std::string& text) { std::cerr << text << std::endl; };
  auto dir = backend::data_dir_from_environment();
  if (!dir.ok()) {
    say(dir.error().text());
    return 1;
  }
  std::error_code ignored;
  const std::string destination = std::filesystem::absolute(folder, ignored).lexically_normal().string();

  // Interrupts go to one thread, which cancels the export instead of ending the process halfway.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);

  CliHost host;
  Lifecycle lifecycle([] {});
  auto backend = std::make_shared<Backend>(*dir);
  backend->set_incremental(true);
  Runtime runtime(host, backend, lifecycle, 2, [] { return std::vector<std::string>{}; });
  Commands& commands = runtime.commands();
  // Every way out ends in the order of main/runtime.h: the main loop first, then the pool.
  struct Ending {
    CliHost& host;
    Runtime& runtime;
    ~Ending() {
      host.close();
      runtime.stop();
    }
  } ending{host, runtime};

  const auto call = [&](const std::string& name, Json args, std::optional<std::string> dialog = std::nullopt) {
    host.set_dialog(std::move(dialog));
    Request request{name, "application/json", args.dump()};
    if (args.contains("password")) wipe(args["password"].get_ref<std::string&>());
    auto slot = std::make_shared<std::optional<Reply>>();
    commands.dispatch(std::move(request), [&host, slot](Reply reply) { host.deliver(slot, std::move(reply)); });
    Reply reply = host.wait(slot);
    host.drain();
    return reply;
  };
  const auto value = [](const Reply& reply) { return parse_json(reply.body); };
  const auto translated = [](const std::string& text) { return ui_language::text(text); };

  Reply loaded = call("load_workspace", Json::object());
  std::string session;
  bool encrypted = false;
  if (loaded.status >= 400 && loaded.body == diagnostics::kArchiveLocked) {
    encrypted = true;
    Terminal terminal;
    if (!terminal.available()) {
      say(translated("Archivio cifrato: la password si inserisce solo dal terminale."));
      return 1;
    }
    for (int attempt = 0;; ++attempt) {
      auto password = terminal.ask(translated("Password dell’archivio: "), true);
      if (!password) return 1;
      Json args = {{"password", *password}, {"session", ""}, {"revision", 0}};
      wipe(*password);
      Reply unlocked = call("unlock_archive", std::move(args));
      if (unlocked.status < 400) {
        auto prepared = value(unlocked);
        Reply activated = call("activate_archive", {{"token", prepared.ok() ? prepared->value("token", "") : ""},
                                                    {"session", ""},
                                                    {"revision", 0}});
        loaded = std::move(activated);
        break;
      }
      say(translated(unlocked.body));
      if (attempt == 2) return 1;
    }
  }
  if (loaded.status >= 400) {
    say(translated(loaded.body));
    return 1;
  }
  auto opened = value(loaded);
  if (!opened.ok() || !opened->contains("session")) {
    say(loaded.body);
    return 1;
  }
  session = (*opened)["session"].get<std::string>();

  if (encrypted) {
    Terminal terminal;
    auto agreed = terminal.ask(translated("I file esportati non saranno cifrati: chiunque acceda alla cartella potrà "
                                          "leggerli. Continuare? [s/N] "),
                               false);
    const std::string yes = translated("sì").substr(0, 1);
    if (!agreed || agreed->empty() || (agreed->substr(0, 1) != yes && agreed->substr(0, 1) != "y")) {
      say(translated("Esportazione annullata; nessun file scritto"));
      (void)call("exit_after_save", {{"session", session}, {"revision", 0}});
      return 1;
    }
  }

  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    int signal = 0;
    // Wakes once more at the end (SIGHUP sent to itself below) to let the thread finish.
    while (sigwait(&interrupts, &signal) == 0 && !finished.load()) {
      Request cancel{"cancel_export", "application/json", "{}"};
      commands.dispatch(std::move(cancel), [](Reply) {});
    }
  });
  Reply exported = call("export_markdown", {{"session", session}, {"revision", 0}, {"consent", encrypted}}, destination);
  finished = true;
  pthread_kill(watcher.native_handle(), SIGHUP);
  watcher.join();

  int status = 0;
  if (exported.status >= 400) {
    say(translated(exported.body));
    status = 1;
  } else if (auto summary = value(exported); summary.ok() && summary->is_object()) {
    std::cout << (*summary)["path"].get<std::string>() << std::endl;
  } else {
    status = 1;  // the dialog answer is always given here, so a null answer means nothing was done
  }
  (void)call("exit_after_save", {{"session", session}, {"revision", 0}});
  return status;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  // Requests come only on standard input; the arguments known are the question how and the export.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << velmora::kUsage;
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "export-markdown") return velmora::run_export(argv[2]);
  if (argc > 1) {
    std::cerr << "Argomento sconosciuto: " << argv[1] << "\n" << velmora::kUsage;
    return 2;
  }
  return velmora::run();
}
