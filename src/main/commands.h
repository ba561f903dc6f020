// The command table: every named command the editor may call, its argument checks, and how it
// runs and is answered.
//
// A request names a command and carries a JSON object (or, for the image import, raw bytes). The
// table in commands.cpp holds one entry per command: its name, the thread that finishes it, how
// its body is read, whether its arguments may hold a password, and its handler. Commands that
// only touch the window's state answer at once on the calling thread; every other command runs
// on a worker thread through Storage::access, and the ones with dialogs or the clipboard post
// that part to the main thread and wait for it without holding the backend lock.
//
// Every failure reaches the editor as one string with a non-2xx status; success is a JSON
// value (application/json) or raw bytes (read_asset, application/octet-stream). A body larger
// than a few kilobytes is parsed on a worker thread, never on the calling one; every body is
// wiped once parsed, and a command that carries a password keeps the process out of core dumps.
// Thread rules: dispatch() may be called from any thread; `respond` is called exactly once, on
// the calling thread for direct answers and refusals of small requests, on a worker thread
// otherwise. The worker pool must have stopped before the command table is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/host.h"
#include "main/launch.h"
#include "main/lifecycle.h"
#include "main/storage.h"
#include "main/worker_pool.h"

namespace velmora {

// The largest request body the channel reads (a save patch may be 32,000,000 bytes of JSON
// text, which grows when it is escaped into an argument string).
inline constexpr size_t kMaxBodyBytes = 64u * 1024 * 1024;
inline constexpr const char* kBodyTooLarge = "Richiesta troppo grande: massimo 64 MiB";
// Arguments the JSON reader refuses are answered with a fixed text: the reader's own description
// quotes the input, which may be a password.
inline constexpr const char* kBadArguments = "Argomenti JSON non validi";
inline constexpr const char* kArgumentsTooDeep = "Argomenti JSON non validi: annidamento oltre 1000 livelli";

struct Request {
  std::string command;
  std::string content_type;  // "application/json" or "application/octet-stream" (parameters allowed)
  std::string body;
};

// A status of 4xx is the command table's own refusal of a request: a fixed text that quotes
// nothing of the request but a plain command or member name. Every 5xx text comes from the
// operation and passes the masking of diagnostics::ipc while the backend holds a password.
struct Reply {
  int status = 200;
  std::string content_type;  // "application/json", "application/octet-stream" or "text/plain; charset=utf-8"
  std::string body;

  // Members are written in the value's own order (see Answer).
  static Reply json(const Answer& value);
  static Reply bytes(std::string data);
  static Reply error(std::string text, int status = 500);
};

using Respond = std::function<void(Reply)>;

// The names of every command, in the table's order.
const std::vector<std::string_view>& command_names();

// Whether the arguments of `command` may hold a password (a host keeps the process out of core
// dumps before it reads such a body).
bool carries_password(std::string_view command);

// "name.velmoranotes" for a chosen path whose file name has no extension; others unchanged.
std::string with_archive_extension(const std::string& path);

// The user's preferred interface languages, most preferred first (ui_language_preferences).
using PreferencesSource = std::function<std::vector<std::string>()>;

// The notebook export in flight: read by export_progress and cancel_export from any thread while
// export_markdown runs on a worker.
struct ExportMonitor {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
};

// The file chosen for a lesson's PNG between choose_png_file and write_png: the page lays out
// the picture only once the user picked a name, and never names the file itself.
struct PngTarget {
  std::mutex lock;
  std::optional<std::string> path;
};

class Commands {
 public:
  Commands(Host& host, Storage& storage, Lifecycle& lifecycle, WorkerPool& workers, PreferencesSource preferences);

  void dispatch(Request request, Respond respond);

  // Where files handed over by the desktop, or a backup just restored, wait (launch_pending;
  // archive_action "open" with "launched": true takes one instead of asking with a dialog).
  // Without it none ever waits.
  void accept_launches(launch::Pending* pending) { launches_ = pending; }

 private:
  // The command table (one entry per command); the names and the password-carrying set are read
  // from it.
  struct Table;
  friend const std::vector<std::string_view>& command_names();
  friend bool carries_password(std::string_view command);

  // Parses the JSON arguments and hands them to the command's handler.
  void route(Request request, const Respond& respond);
  // `respond` with every 5xx text passed through the masking rule.
  Respond masked(Respond respond);
  void on_worker(Respond respond, std::function<Reply()> work);
  // Runs `task` on the main thread and waits for its value on the calling (worker) thread.
  template <class T>
  Result<T> on_main(std::function<T()> task);
  Result<std::optional<std::string>> dialog(DialogRequest request);
  Result<std::optional<std::string>> backup_picker(bool folder);
  Reply read_clipboard_asset(const std::string& request_id);
  // Imports an image the user brought (a clipboard capture, a chosen file) for the editor's
  // request; a failed import keeps it under the request id, so a retry imports the same bytes.
  Reply import_capture(const std::string& request_id, clipboard::Captured captured);
  // The image kept for a retry of the request, taken out of the store; nothing when none is kept.
  Result<std::optional<clipboard::Captured>> take_capture(const std::string& request_id);
  Reply write_clipboard_asset(const std::string& hash, const std::string& canvas);
  Reply export_markdown(const std::string& session, std::uint64_t revision, bool consent);
  Reply print_lesson(bool pdf, const std::string& title);
  Reply choose_png_file(const std::string& title);
  Reply choose_image_file(const std::string& request_id);
  Reply write_png(const notebook_export::PixelRect& area);
  Reply open_link(const std::string& link);
  // The save dialog for a lesson export: the chosen path with `extension` added when the name
  // has none; null when cancelled; kDestinationExists when the name is taken.
  Result<std::optional<std::string>> export_destination(const std::string& dialog_title, const std::string& title,
                                                        const std::string& extension);

  Host& host_;
  Storage& storage_;
  Lifecycle& lifecycle_;
  WorkerPool& workers_;
  PreferencesSource preferences_;
  launch::Pending* launches_ = nullptr;
  std::shared_ptr<ExportMonitor> export_ = std::make_shared<ExportMonitor>();
  std::shared_ptr<PngTarget> png_ = std::make_shared<PngTarget>();
};

}  // namespace velmora
