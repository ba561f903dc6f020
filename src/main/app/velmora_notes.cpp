// velmora-notes [FILE]: the desktop program. One instance per data directory: a second start hands
// its file (or, without one, the wish to see the window) to the running instance over the session
// bus and ends with status 0 at once. The first builds the window and the command table, runs the
// setup step (data directory, backend, Storage, signal and menu hooks), then the event loop, and
// ends with status 0 only through the approved exit of the close handshake.
#include <glib.h>
#include <gtk/gtk.h>

#include <iostream>
#include <memory>
#include <span>

#include "main/backend_seam.h"
#include "main/commands.h"
#include "main/launch.h"
#include "main/lifecycle.h"
#include "main/runtime.h"
#include "platform/shell_window.h"
#include "ui_language/ui_language.h"

namespace velmora {
// Generated at build time from the front-end bundle (or the placeholder page).
std::span<const EmbeddedFile> frontend_files();
}  // namespace velmora

namespace {

constexpr const char* kStartupFailure = "Errore avvio Velmora Notes";

int fail(const std::string& detail) {
  std::cerr << kStartupFailure << ": " << detail << std::endl;
  return 1;
}

constexpr const char* kUsage =
    "Uso: velmora-notes [ARCHIVIO.velmoranotes]\n"
    "Apre l’archivio nella finestra di Velmora Notes, anche se è già aperta.\n";

// The event that tells the editor a handed file waits (see launch_pending).
constexpr const char* kOpenFileEvent = "velmora-open-file";

std::vector<std::string> environment_languages() {
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) names.emplace_back(*name);
  return velmora::ui_language::preferences_from(names);
}

// The first instance: the window, the command table and the loop, built on the first activate or
// open and run inside it; later ones (from other starts) raise the window and hand over files.
class Program {
 public:
  Program(std::string data_dir, bool automation) : data_dir_(std::move(data_dir)), automation_(automation) {}

  void activate(GtkApplication* app) {
    if (window_) {
      window_->present();
      return;
    }
    status_ = run(app);
  }

  void open(GtkApplication* app, GFile** files, gint count) {
    for (gint i = 0; i < count; ++i) {
      // Only local files are archives we can lock and open.
      if (gchar* path = g_file_get_path(files[i])) {
        launches_.put(path);
        g_free(path);
      }
    }
    if (!window_) {
      status_ = run(app);
      return;
    }
    window_->present();
    window_->emit(kOpenFileEvent);
  }

  int status() const { return status_; }

 private:
  // Runs the window until the approved exit; 0, or 1 when the setup failed.
  int run(GtkApplication* app) {
    using namespace velmora;
    platform::ShellOptions options{frontend_files(), automation_, app};
    // Diagnostics: the page's console (start-up marks among it) on standard error, where WebKit
    // writes it from the web content process whatever its setting's name says.
    options.console = g_strcmp0(g_getenv("VELMORA_CONSOLE"), "1") == 0;
    auto created = platform::ShellWindow::create(options);
    if (!created.ok()) return fail(created.error().text());
    std::unique_ptr<platform::ShellWindow> window = std::move(created).value();

    platform::ShellWindow* host = window.get();
    Lifecycle lifecycle([host] { (void)host->post_main([host] { host->emit(kSaveBeforeExitEvent); }); });

    // Setup step: nothing on disk is touched here; the backend creates its directory when needed.
    auto backend = std::make_shared<Backend>(data_dir_);
    backend->set_incremental(true);
    Runtime runtime(*host, backend, lifecycle, 4, environment_languages);
    runtime.commands().accept_launches(&launches_);
    window->attach(&runtime.commands(), &lifecycle);
    window->install_signals();
    if (Status menu = window->install_menu(); !menu.ok()) return fail(menu.error().text());

    window_ = window.get();
    // The order of ending (see main/runtime.h): run() returns after the loop's final drain, so
    // the workers' posts are refused from here on; the window forgets the table before the pool
    // stops, and the pool has joined before the table and the backend go. The window goes last.
    window->run();
    window_ = nullptr;
    window->attach(nullptr, nullptr);
    runtime.stop();
    return 0;
  }

  std::string data_dir_;
  bool automation_;
  velmora::launch::Pending launches_;
  velmora::platform::ShellWindow* window_ = nullptr;  // while the loop runs
  int status_ = 0;
};

void on_activate(GtkApplication* app, gpointer program) { static_cast<Program*>(program)->activate(app); }

void on_open(GtkApplication* app, GFile** files, gint count, const gchar*, gpointer program) {
  static_cast<Program*>(program)->open(app, files, count);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  auto arguments = launch::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!arguments.ok()) {
    std::cerr << arguments.error().text() << "\n" << kUsage;
    return 2;
  }
  if (arguments->help) {
    std::cout << kUsage;
    return 0;
  }
  bool automation = false;
#ifdef VELMORA_AUTOMATION
  // WebKitWebDriver starts test builds with --automation; release builds ignore it.
  automation = arguments->automation;
#endif
  g_set_prgname("velmora-notes");
  g_set_application_name("Velmora Notes");
  int no_args = 1;
  char** no_argv = argv;
  if (!gtk_init_check(&no_args, &no_argv)) return fail("display non disponibile");

  auto data_dir = backend::data_dir_from_environment();
  if (!data_dir.ok()) return fail(data_dir.error().text());
  const char* home = g_get_home_dir();
  const std::string user_dir = std::string(home ? home : "") + "/.local/share/" + backend::kBundleId;

  // One instance per data directory (the archive lock would refuse a second one anyway). Without
  // a session bus the application is simply an instance of its own.
  GtkApplication* app = gtk_application_new(launch::application_id(*data_dir, user_dir).c_str(), G_APPLICATION_HANDLES_OPEN);
  Program program(*data_dir, automation);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &program);
  g_signal_connect(app, "open", G_CALLBACK(on_open), &program);
  // The application sees only the file, as an absolute path: our options were read above, and a
  // second start resolves the name in its own directory before handing it over.
  std::vector<std::string> forwarded = {argv[0]};
  if (arguments->file) {
    GFile* file = g_file_new_for_commandline_arg(arguments->file->c_str());
    gchar* path = g_file_get_path(file);
    forwarded.emplace_back(path ? path : arguments->file->c_str());
    g_free(path);
    g_object_unref(file);
  }
  std::vector<char*> forwarded_argv;
  for (std::string& arg : forwarded) forwarded_argv.push_back(arg.data());
  forwarded_argv.push_back(nullptr);
  // A second start sends its request to the first and returns 0 at once; the first returns once
  // its window has closed.
  const int status = g_application_run(G_APPLICATION(app), static_cast<int>(forwarded.size()), forwarded_argv.data());
  g_object_unref(app);
  return status != 0 ? status : program.status();
}
