// The one window of Velmora Notes: a GtkWindow "main" with the menu bar and one WebKitWebView
// that shows the embedded front end from velmora://localhost/ and reaches the native side only
// through ipc://localhost/<command>.
//
// Guarantees: the view follows no navigation that navigation::allowed refuses, never reloads or
// moves through its history (keys, mouse buttons and its context menu included), and opens no
// second window; the channel answers only requests of our own view while its page is on the
// application origin; the window never closes by itself: closing, Quit and the termination
// signals all become Lifecycle::request_close, and the loop ends only through quit(); so does the
// window's destruction by another X client.
// Thread rules: main thread only, except post_main(), which any thread may call.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "main/commands.h"
#include "main/host.h"
#include "main/lifecycle.h"
#include "main/navigation.h"
#include "platform/embedded_file.h"
#include "platform/main_queue.h"
#include "ui_language/menu.h"

namespace velmora::platform {

struct ShellOptions {
  std::span<const EmbeddedFile> frontend;  // the page and its files
  bool automation = false;                 // let WebDriver control the view (test builds only)
  GtkApplication* application = nullptr;   // the instance the window belongs to, if any
  bool console = false;                    // write the page's console to standard error
};

class ShellWindow : public Host {
 public:
  // Builds the window, the view, both schemes and the navigation rule; shows nothing yet.
  static Result<std::unique_ptr<ShellWindow>> create(ShellOptions options);
  ~ShellWindow() override;
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  // The parts the window hands requests and close events to; set once before run().
  void attach(Commands* commands, Lifecycle* lifecycle) {
    commands_ = commands;
    lifecycle_ = lifecycle;
  }
  // Builds the default menu with the editor-routed Paste item and shows it.
  Status install_menu();
  // Routes SIGTERM, SIGINT and SIGHUP to the close handshake.
  void install_signals();
  // Shows the window, loads the page and runs the event loop until quit().
  void run();
  // Brings the window to the front (another start asked for it).
  void present();

  // Host
  Status post_main(std::function<void()> task) override;
  void emit(const std::string& event) override;
  void quit() override;
  void localize_menu() override;
  void standard_paste() override;
  Result<std::optional<clipboard::Captured>> read_clipboard() override;
  Status write_clipboard(const std::string& image, const std::string& mime, const std::string& canvas) override;
  std::optional<std::string> run_dialog(const DialogRequest& request) override;
  void print_page(const PrintRequest& request, std::function<void(Result<bool>)> done) override;
  void snapshot_page(std::function<void(Result<notebook_export::Pixels>)> done) override;
  Status open_link(const std::string& link) override;

 private:
  explicit ShellWindow(ShellOptions options);

  static void serve_page(WebKitURISchemeRequest* request, gpointer self);
  static void serve_command(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean destroy_event(GtkWidget*, GdkEvent*, gpointer self);
  static void page_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean reshow_lost_window(gpointer self);
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer self);
  static gboolean key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_signal(gpointer self);
  static void on_menu_item(GtkMenuItem* item, gpointer self);
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* create_automation_view(WebKitAutomationSession*, gpointer self);

  bool request_from_our_page(WebKitURISchemeRequest* request) const;
  void request_close();
  void quit_requested();
  void render_menu();
  void relabel(const std::vector<ui_language::MenuItem>& items, GtkMenuShell* shell);
  void activate(const ui_language::MenuItem& item);

  ShellOptions options_;
  navigation::Url origin_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accelerators_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  ui_language::Menu menu_;
  Commands* commands_ = nullptr;
  Lifecycle* lifecycle_ = nullptr;
  std::vector<guint> signal_sources_;
  bool page_lost_ = false;  // the web process died and no page has finished loading since
  int page_losses_ = 0;
  guint reshow_source_ = 0;  // a window destroyed from outside comes back unless the close ends
  // Tasks posted after the loop ended are refused instead of being lost silently; answers of
  // commands hold it too, so they never touch the window itself.
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
};

}  // namespace velmora::platform
