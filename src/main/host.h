// Host: what the command table needs from the window system, without naming it.
//
// The GTK window implements it (platform/gtk_host.h); tests implement it with plain threads.
// post_main() is safe from any thread; every other operation runs on the main thread only, so
// the command table reaches them through post_main() and waits on a worker thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "clipboard/clipboard.h"
#include "core/result.h"
#include "export/lesson_png.h"

namespace velmora {

struct DialogRequest {
  enum class Kind { kOpenFile, kSaveFile, kFolder };
  Kind kind = Kind::kOpenFile;
  std::string title;                        // shown as given (already translated)
  std::optional<std::string> default_name;  // likewise
  bool archive_filter = false;              // one filter "Velmora Notes" on *.velmoranotes
  bool image_filter = false;                // one filter on PNG and JPEG pictures
};

// A print of the page as its print style sheet lays it out: to a new PDF file without a dialog,
// or through the system's print dialog.
struct PrintRequest {
  std::optional<std::string> pdf_path;  // the file to write (a staging name); none: the dialog
  std::string title;                    // the job's name, already translated
};

// What a link that could not be opened outside the window answers; a link of another kind is
// refused with the editor's own rule text.
inline constexpr const char* kLinkNotOpened = "Collegamento non aperto: nessun programma lo ha accettato.";
inline constexpr const char* kLinkRefused = "Usa https://, http:// o mailto:";

class Host {
 public:
  virtual ~Host() = default;

  // Queues `task` to run on the main thread; an error text when the main loop takes no tasks.
  virtual Status post_main(std::function<void()> task) = 0;

  // --- main thread only ---
  // Sends `event` with a null payload to every listener of the page; failures are silent.
  virtual void emit(const std::string& event) = 0;
  // Ends the event loop; the process then exits with status 0.
  virtual void quit() = 0;
  // Applies the current interface language to the menu bar.
  virtual void localize_menu() = 0;
  // The ordinary paste into whatever has the keyboard focus.
  virtual void standard_paste() = 0;
  virtual Result<std::optional<clipboard::Captured>> read_clipboard() = 0;
  virtual Status write_clipboard(const std::string& image, const std::string& mime, const std::string& canvas) = 0;
  // Runs a modal file dialog; the chosen path, or std::nullopt when cancelled.
  virtual std::optional<std::string> run_dialog(const DialogRequest& request) = 0;
  // Starts a print; `done` runs once on the main thread with true when it was sent or written,
  // false when the user cancelled the dialog, or the failure. Hosts without a page cannot print.
  virtual void print_page(const PrintRequest& request, std::function<void(Result<bool>)> done) {
    (void)request;
    done(Error::message("Stampa non disponibile"));
  }
  // Hands `link` (as the editor sent it) to the desktop's handler for web pages and mail; the
  // host opens only http, https and mailto addresses and answers anything else with a refusal.
  virtual Status open_link(const std::string& link) {
    (void)link;
    return Error::message(kLinkNotOpened);
  }
  // Paints the whole document, also what lies outside the window, on a transparent background;
  // `done` runs once on the main thread with the pixels or the failure.
  virtual void snapshot_page(std::function<void(Result<notebook_export::Pixels>)> done) {
    done(Error::message("Esportazione PNG non disponibile"));
  }
};

}  // namespace velmora
