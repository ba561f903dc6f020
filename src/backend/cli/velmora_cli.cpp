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
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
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
    "Chiudi l’app prima: un archivio aperto è bloccato.\n";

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

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  // Requests come only on standard input; the one argument known is the question how.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << velmora::kUsage;
    return 0;
  }
  if (argc > 1) {
    std::cerr << "Argomento sconosciuto: " << argv[1] << "\n" << velmora::kUsage;
    return 2;
  }
  return velmora::run();
}
