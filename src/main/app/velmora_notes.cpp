// velmora-notes: the desktop program. Builds the window and the command table, runs the setup
// step (data directory, backend, Storage, signal and menu hooks), then the event loop. The
// process ends with status 0 only through the approved exit of the close handshake.
#include <glib.h>
#include <gtk/gtk.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <span>

#include "main/backend_seam.h"
#include "main/commands.h"
#include "main/lifecycle.h"
#include "main/storage.h"
#include "main/worker_pool.h"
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

std::vector<std::string> environment_languages() {
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) names.emplace_back(*name);
  return velmora::ui_language::preferences_from(names);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  bool automation = false;
#ifdef VELMORA_AUTOMATION
  // WebKitWebDriver starts the program with this argument; release builds know no arguments.
  for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;
#endif
  g_set_prgname("velmora-notes");
  g_set_application_name("Velmora Notes");
  int no_args = 1;
  char** no_argv = argv;
  (void)argc;
  if (!gtk_init_check(&no_args, &no_argv)) return fail("display non disponibile");

  auto created = platform::ShellWindow::create({frontend_files(), automation});
  if (!created.ok()) return fail(created.error().text());
  std::unique_ptr<platform::ShellWindow> window = std::move(created).value();

  platform::ShellWindow* host = window.get();
  Lifecycle lifecycle([host] { (void)host->post_main([host] { host->emit(kSaveBeforeExitEvent); }); });

  // Setup step: nothing on disk is touched here; the backend creates its directory when needed.
  auto data_dir = backend::data_dir_from_environment();
  if (!data_dir.ok()) return fail(data_dir.error().text());
  auto backend = std::make_shared<Backend>(*data_dir);
  backend->set_incremental(true);
  Storage storage(backend);
  WorkerPool workers(4);
  Commands commands(*host, storage, lifecycle, workers, environment_languages);
  window->attach(&commands, &lifecycle);
  window->install_signals();
  if (Status menu = window->install_menu(); !menu.ok()) return fail(menu.error().text());

  window->run();
  return 0;
}
