#include "platform/shell_window.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <array>
#include <csignal>

#include "main/secret.h"
#include "platform/content.h"
#include "platform/external_link.h"
#include "platform/gtk_clipboard.h"
#include "platform/page_guard.h"
#include "platform/window_size.h"
#include "platform/x_errors.h"
#include "ui_language/export_menu.h"
#include "ui_language/ui_language.h"

namespace velmora::platform {
namespace {

using ui_language::MenuItem;
using ui_language::Role;

constexpr int kMenuStride = 1000;  // item data: top index * stride + child index

// The primary monitor's work area (or the first monitor's); zero when no monitor is known.
WindowSize work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

void drop_body(gpointer body) { std::unique_ptr<std::string>(static_cast<std::string*>(body)); }

// Answers `request` with `bytes` (taken).
void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& type, GBytes* bytes,
                  const std::vector<std::pair<const char*, std::string>>& headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Headers given here replace the response's own, so the media type is repeated among them.
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(soup_headers, "Content-Type", type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body,
            const std::vector<std::pair<const char*, std::string>>& headers) {
  // The stream takes the body itself: a whole notebook is never held twice for one answer.
  auto owned = std::make_unique<std::string>(std::move(body));
  const char* data = owned->data();
  const gsize size = owned->size();
  finish_bytes(request, status, type, g_bytes_new_with_free_func(data, size, drop_body, owned.release()), headers);
}

// Reads at most kMaxBodyBytes + 1 bytes; a larger body is then refused by the command table.
// The body may carry a password: it is gathered without leaving partial copies behind, and the
// read buffer is wiped.
std::string read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return std::string();
  PieceBuffer body;
  std::array<char, 65536> buffer;
  for (;;) {
    const gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer.data(), static_cast<size_t>(n));
    if (body.size() > kMaxBodyBytes) break;
  }
  explicit_bzero(buffer.data(), buffer.size());
  g_object_unref(stream);
  return body.take();
}

// "CmdOrCtrl+Shift+Z" -> key and modifiers.
void parse_accelerator(const std::string& text, guint& key, GdkModifierType& modifiers) {
  key = 0;
  modifiers = static_cast<GdkModifierType>(0);
  size_t start = 0;
  while (start <= text.size()) {
    const size_t plus = text.find('+', start);
    const std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (part == "CmdOrCtrl" || part == "Ctrl") {
      modifiers = static_cast<GdkModifierType>(modifiers | GDK_CONTROL_MASK);
    } else if (part == "Shift") {
      modifiers = static_cast<GdkModifierType>(modifiers | GDK_SHIFT_MASK);
    } else if (part == "Alt") {
      modifiers = static_cast<GdkModifierType>(modifiers | GDK_MOD1_MASK);
    } else if (!part.empty()) {
      key = part.size() == 1 ? gdk_unicode_to_keyval(g_ascii_tolower(part[0])) : gdk_keyval_from_name(part.c_str());
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
}

// How long the close of a window destroyed from outside may take before the window is shown
// again, so whatever holds the close (a save that failed, a question) can be answered.
constexpr guint kLostWindowGraceSeconds = 10;
// A page whose web process keeps dying is not loaded again without end.
constexpr int kPageReloads = 3;

}  // namespace

ShellWindow::ShellWindow(ShellOptions options) : options_(options) {}

ShellWindow::~ShellWindow() {
  queue_->close();
  for (guint source : signal_sources_) g_source_remove(source);
  if (reshow_source_) g_source_remove(reshow_source_);
  if (window_) gtk_widget_destroy(window_);
  if (accelerators_) g_object_unref(accelerators_);
  if (context_) g_object_unref(context_);
}

Result<std::unique_ptr<ShellWindow>> ShellWindow::create(ShellOptions options) {
  std::unique_ptr<ShellWindow> shell(new ShellWindow(options));
  const auto origin = navigation::parse(navigation::kApplicationOrigin);
  if (!origin) return Error::message("origine applicazione non valida");
  shell->origin_ = *origin;
  if (!content::find(options.frontend, "/index.html")) return Error::message("pagina index.html non incorporata");

  shell->context_ = webkit_web_context_new();
  // The page is one local document: no memory cache kept for other pages.
  webkit_web_context_set_cache_model(shell->context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(shell->context_, "velmora", &ShellWindow::serve_page, shell.get(), nullptr);
  webkit_web_context_register_uri_scheme(shell->context_, "ipc", &ShellWindow::serve_command, shell.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell->context_);
  for (const char* scheme : {"velmora", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
#ifdef VELMORA_AUTOMATION
  if (options.automation) {
    webkit_web_context_set_automation_allowed(shell->context_, TRUE);
    g_signal_connect(shell->context_, "automation-started", G_CALLBACK(&ShellWindow::automation_started), shell.get());
  }
#endif

  shell->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->context_,
                                              "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(shell->view_);
  webkit_settings_set_enable_developer_extras(settings, options.automation);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation || options.console);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Nothing the editor uses: a back-forward cache (it never navigates), sound, video, cameras,
  // WebGL, old storage APIs, prefetching. Each one left on costs memory in the web process.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(shell->view_, "decide-policy", G_CALLBACK(&ShellWindow::decide_policy), shell.get());
  g_signal_connect(shell->view_, "context-menu", G_CALLBACK(&ShellWindow::context_menu), shell.get());
  g_signal_connect(shell->view_, "button-press-event", G_CALLBACK(&ShellWindow::button_press), shell.get());
  g_signal_connect(shell->view_, "web-process-terminated", G_CALLBACK(&ShellWindow::page_terminated), shell.get());
  g_signal_connect(shell->view_, "load-changed", G_CALLBACK(&ShellWindow::load_changed), shell.get());

  shell->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell->window_);
  // The desktop then matches the window with the launcher of the application id.
  if (options.application) gtk_application_add_window(options.application, window);
  gtk_widget_set_name(shell->window_, "main");
  gtk_window_set_role(window, "main");
  gtk_window_set_title(window, "Velmora Notes");
  gtk_window_set_icon_name(window, "velmora-notes");
  const platform::WindowSize size = platform::fit_window(work_area());
  gtk_window_set_default_size(window, size.width, size.height);
  GdkGeometry minimum{};
  minimum.min_width = platform::kMinimumWindow.width;
  minimum.min_height = platform::kMinimumWindow.height;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  g_signal_connect(shell->window_, "delete-event", G_CALLBACK(&ShellWindow::delete_event), shell.get());
  g_signal_connect(shell->window_, "destroy-event", G_CALLBACK(&ShellWindow::destroy_event), shell.get());
  survive_foreign_destroy();
  // Connected before the window's own handler, which runs the accelerators and then the view.
  g_signal_connect(shell->window_, "key-press-event", G_CALLBACK(&ShellWindow::key_press), shell.get());
  shell->accelerators_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window, shell->accelerators_);

  shell->box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(shell->window_), shell->box_);
  gtk_box_pack_end(GTK_BOX(shell->box_), GTK_WIDGET(shell->view_), TRUE, TRUE, 0);
  return shell;
}

Status ShellWindow::install_menu() {
  ui_language::Menu menu = ui_language::default_menu();
  VL_RETURN_IF_ERROR(ui_language::install_paste_menu(menu));
  VL_RETURN_IF_ERROR(ui_language::install_export_menu(menu));
  menu_ = std::move(menu);
  render_menu();
  return ok_status();
}

void ShellWindow::install_signals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(signal, &ShellWindow::on_signal, this));
  }
}

void ShellWindow::run() {
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, std::string(navigation::kApplicationOrigin).c_str());
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  gtk_main();
  // Tasks still queued are dropped unrun: a worker waiting for one then gets its channel closed
  // instead of waiting forever, and the pool can join.
  queue_->close();
}

void ShellWindow::present() {
  // The time of the request that started the other instance is not known here; GTK then takes the
  // startup notification id the application received with the request.
  gtk_window_present(GTK_WINDOW(window_));
}

// --- Host -----------------------------------------------------------------------------------

Status ShellWindow::post_main(std::function<void()> task) { return queue_->post(std::move(task)); }

void ShellWindow::emit(const std::string& event) {
#ifdef VELMORA_AUTOMATION
  if (options_.automation) g_print("velmora-event %s\n", event.c_str());  // read by whole-app tests
#endif
  const std::string script = "typeof window.__velmoraEmit === 'function' && window.__velmoraEmit(" +
                             Json(event).dump() + ", null);";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void ShellWindow::quit() { gtk_main_quit(); }

void ShellWindow::localize_menu() {
  ui_language::localize_menu(menu_);
  if (menu_bar_) relabel(menu_, GTK_MENU_SHELL(menu_bar_));
#ifdef VELMORA_AUTOMATION
  // Test builds report the labels the widgets now show, so whole-app tests can read the menu.
  if (options_.automation && menu_bar_) {
    Json labels = Json::array();
    GList* tops = gtk_container_get_children(GTK_CONTAINER(menu_bar_));
    for (GList* top = tops; top; top = top->next) {
      Json entry = {{"title", gtk_menu_item_get_label(GTK_MENU_ITEM(top->data))}, {"items", Json::array()}};
      if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data))) {
        GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
        for (GList* item = items; item; item = item->next)
          entry["items"].push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item->data)));
        g_list_free(items);
      }
      labels.push_back(std::move(entry));
    }
    g_list_free(tops);
    g_print("velmora-menu %s\n", labels.dump().c_str());
  }
#endif
}

void ShellWindow::standard_paste() {
  // A focused dialog gets the ordinary paste in its text field; otherwise the page pastes.
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  for (GList* it = toplevels; it; it = it->next) {
    if (gtk_window_is_active(GTK_WINDOW(it->data))) active = GTK_WINDOW(it->data);
  }
  g_list_free(toplevels);
  if (active && GTK_WIDGET(active) != window_) {
    GtkWidget* focus = gtk_window_get_focus(active);
    if (focus && GTK_IS_ENTRY(focus)) g_signal_emit_by_name(focus, "paste-clipboard");
    return;
  }
  webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE);
}

Result<std::optional<clipboard::Captured>> ShellWindow::read_clipboard() {
  GtkClipboardSource source;
  return clipboard::read(source);
}

Status ShellWindow::write_clipboard(const std::string& image, const std::string& mime, const std::string& canvas) {
  GtkClipboardSink sink;
  return clipboard::write(sink, image, mime, canvas);
}

std::optional<std::string> ShellWindow::run_dialog(const DialogRequest& request) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (request.kind == DialogRequest::Kind::kSaveFile) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (request.kind == DialogRequest::Kind::kFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), GTK_WINDOW(window_), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (request.default_name) gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
  if (request.archive_filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Velmora Notes");
    gtk_file_filter_add_pattern(filter, "*.velmoranotes");
    gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter
  }
  if (request.image_filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, ui_language::text("Immagini PNG o JPEG").c_str());
    for (const char* pattern : {"*.png", "*.PNG", "*.jpg", "*.JPG", "*.jpeg", "*.JPEG"}) gtk_file_filter_add_pattern(filter, pattern);
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::optional<std::string> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
      chosen = path;
      g_free(path);
    }
  }
  g_object_unref(dialog);
  return chosen;
}

// --- Printing -------------------------------------------------------------------------------

namespace {

// One print in flight: the operation and the caller's completion, answered exactly once.
struct PrintJob {
  std::function<void(Result<bool>)> done;
  std::optional<std::string> failure;
};

void print_failed(WebKitPrintOperation*, GError* error, gpointer job_pointer) {
  auto* job = static_cast<PrintJob*>(job_pointer);
  job->failure = error && error->message ? error->message : "Stampa non riuscita";
}

void print_finished(WebKitPrintOperation* operation, gpointer job_pointer) {
  std::unique_ptr<PrintJob> job(static_cast<PrintJob*>(job_pointer));
  if (job->failure) {
    job->done(Error::message("Stampa non riuscita: " + *job->failure));
  } else {
    job->done(true);
  }
  g_object_unref(operation);
}

}  // namespace

void ShellWindow::print_page(const PrintRequest& request, std::function<void(Result<bool>)> done) {
  WebKitPrintOperation* operation = webkit_print_operation_new(view_);
  // Paper is A4 portrait with narrow margins; the page lays out its own header and page numbers.
  GtkPageSetup* setup = gtk_page_setup_new();
  GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
  gtk_page_setup_set_paper_size(setup, a4);
  gtk_paper_size_free(a4);
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  for (auto set : {gtk_page_setup_set_top_margin, gtk_page_setup_set_bottom_margin, gtk_page_setup_set_left_margin,
                   gtk_page_setup_set_right_margin}) {
    set(setup, 10, GTK_UNIT_MM);
  }
  webkit_print_operation_set_page_setup(operation, setup);
  g_object_unref(setup);

  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_BASENAME, request.title.c_str());
  if (request.pdf_path) {
    gchar* uri = g_filename_to_uri(request.pdf_path->c_str(), nullptr, nullptr);
    if (!uri) {
      g_object_unref(settings);
      g_object_unref(operation);
      done(Error::message("Percorso non valido"));
      return;
    }
    // The file printer is known by its name in the interface language ("Stampa su file" in
    // Italian), which is GTK's own translation of it; the English name finds no printer there.
    gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
  }
  webkit_print_operation_set_print_settings(operation, settings);
  g_object_unref(settings);

  // The job belongs to the "finished" handler, connected before anything can finish.
  PrintJob* job = std::make_unique<PrintJob>(PrintJob{std::move(done), std::nullopt}).release();
  g_signal_connect(operation, "failed", G_CALLBACK(print_failed), job);
  g_signal_connect(operation, "finished", G_CALLBACK(print_finished), job);
  if (request.pdf_path) {
    webkit_print_operation_print(operation);
    return;
  }
  if (webkit_print_operation_run_dialog(operation, GTK_WINDOW(window_)) == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    // A cancelled dialog starts nothing and never finishes.
    g_signal_handlers_disconnect_by_data(operation, job);
    std::unique_ptr<PrintJob> cancelled(job);
    cancelled->done(false);
    g_object_unref(operation);
  }
}

// --- Snapshot of the page --------------------------------------------------------------------

namespace {

using SnapshotDone = std::function<void(Result<notebook_export::Pixels>)>;

// The painted surface as plain pixels; any surface kind is first painted onto an image surface.
Result<notebook_export::Pixels> surface_pixels(cairo_surface_t* surface) {
  double scale_x = 1;
  double scale_y = 1;
  cairo_surface_get_device_scale(surface, &scale_x, &scale_y);
  cairo_surface_t* image = nullptr;
  if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE &&
      cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32) {
    image = cairo_surface_reference(surface);
  } else {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_t* probe = cairo_create(surface);
    cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
    cairo_destroy(probe);
    image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>((x2 - x1) * scale_x),
                                       static_cast<int>((y2 - y1) * scale_y));
    cairo_surface_set_device_scale(image, scale_x, scale_y);
    cairo_t* painter = cairo_create(image);
    cairo_set_source_surface(painter, surface, -x1, -y1);
    cairo_set_operator(painter, CAIRO_OPERATOR_SOURCE);
    cairo_paint(painter);
    cairo_destroy(painter);
  }
  cairo_surface_flush(image);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    const std::string text = cairo_status_to_string(cairo_surface_status(image));
    cairo_surface_destroy(image);
    return Error::message(text);
  }
  notebook_export::Pixels pixels;
  pixels.width = cairo_image_surface_get_width(image);
  pixels.height = cairo_image_surface_get_height(image);
  pixels.stride = cairo_image_surface_get_stride(image) / 4;
  pixels.scale = scale_x;
  const auto* words = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(image));
  pixels.words.assign(words, words + static_cast<std::size_t>(pixels.stride) * pixels.height);
  cairo_surface_destroy(image);
  return pixels;
}

void snapshot_taken(GObject* view, GAsyncResult* result, gpointer done_pointer) {
  std::unique_ptr<SnapshotDone> done(static_cast<SnapshotDone*>(done_pointer));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (surface == nullptr) {
    const std::string text = error && error->message ? error->message : "istantanea non riuscita";
    g_clear_error(&error);
    (*done)(Error::message(text));
    return;
  }
  auto pixels = surface_pixels(surface);
  cairo_surface_destroy(surface);
  (*done)(std::move(pixels));
}

}  // namespace

Status ShellWindow::open_link(const std::string& link) {
  const auto checked = external_link(link);
  if (!checked) return Error::message(kLinkRefused);
  GError* raw = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(window_), checked->c_str(), GDK_CURRENT_TIME, &raw)) {
    // The handler's own words may name paths of this machine: they go to the log, not the page.
    g_warning("open_link: %s", raw != nullptr ? raw->message : "no handler");
    g_clear_error(&raw);
    return Error::message(kLinkNotOpened);
  }
  return ok_status();
}

void ShellWindow::snapshot_page(std::function<void(Result<notebook_export::Pixels>)> done) {
  // The completion belongs to snapshot_taken, which always runs.
  auto* pending = std::make_unique<SnapshotDone>(std::move(done)).release();
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               nullptr, snapshot_taken, pending);
}

// --- Web view -------------------------------------------------------------------------------

void ShellWindow::serve_page(WebKitURISchemeRequest* request, gpointer self_pointer) {
  auto* self = static_cast<ShellWindow*>(self_pointer);
  const auto url = navigation::parse(webkit_uri_scheme_request_get_uri(request));
  std::optional<EmbeddedFile> file;
  if (url && url->host == "localhost" && !url->port) file = content::find(self->options_.frontend, url->path);
  const std::vector<std::pair<const char*, std::string>> headers = {
      {"Content-Security-Policy", std::string(content::kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
  };
  if (!file) {
    finish(request, 404, "text/plain; charset=utf-8", "Non trovato", headers);
    return;
  }
  // Embedded files live as long as the program: the page is served from them without a copy.
  finish_bytes(request, 200, std::string(content::media_type(file->path)),
               g_bytes_new_static(file->bytes.data(), file->bytes.size()), headers);
}

bool ShellWindow::request_from_our_page(WebKitURISchemeRequest* request) const {
  if (webkit_uri_scheme_request_get_web_view(request) != view_) return false;
  const char* page = webkit_web_view_get_uri(view_);
  const auto url = navigation::parse(page ? page : "");
  if (!url || !navigation::same_origin(*url, origin_)) return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* from = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return !from || content::kAllowedOrigin == from;
}

void ShellWindow::serve_command(WebKitURISchemeRequest* request, gpointer self_pointer) {
  auto* self = static_cast<ShellWindow*>(self_pointer);
  const std::vector<std::pair<const char*, std::string>> cors = {
      {"Access-Control-Allow-Origin", std::string(content::kAllowedOrigin)},
      {"Access-Control-Allow-Methods", "POST"},
      {"Access-Control-Allow-Headers", "Content-Type"},
      {"Vary", "Origin"},
  };
  if (!self->request_from_our_page(request)) {
    finish(request, 403, "text/plain; charset=utf-8", "Richiesta rifiutata: origine non ammessa", cors);
    return;
  }
  const std::string method = webkit_uri_scheme_request_get_http_method(request);
  if (method == "OPTIONS") {
    finish(request, 204, "text/plain", "", cors);
    return;
  }
  const auto url = navigation::parse(webkit_uri_scheme_request_get_uri(request));
  if (method != "POST" || !url || url->host != "localhost" || url->port || url->query) {
    finish(request, 405, "text/plain; charset=utf-8", "Richiesta non valida: usa POST su ipc://localhost/<comando>", cors);
    return;
  }
  if (!self->commands_) {
    finish(request, 503, "text/plain; charset=utf-8", diagnostics::coded(diagnostics::Code::kStorageUnknown), cors);
    return;
  }
  Request call;
  call.command = url->path.empty() ? "" : url->path.substr(1);
#ifdef VELMORA_AUTOMATION
  if (self->options_.automation) g_print("velmora-command %s\n", call.command.c_str());  // read by whole-app tests
#endif
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr) call.content_type = type;
  if (carries_password(call.command)) keep_out_of_core_dumps();
  call.body = read_body(request);

  g_object_ref(request);  // released once the answer is sent
  self->commands_->dispatch(std::move(call), [queue = self->queue_, request, cors](Reply reply) {
    auto shared = std::make_shared<Reply>(std::move(reply));
    const auto send = [request, cors, shared] {
      finish(request, shared->status, shared->content_type, std::move(shared->body), cors);
      g_object_unref(request);
    };
    // Refused once the loop is gone: the page is going away with it, nobody waits for the answer.
    (void)queue->post(send);
  });
}

gboolean ShellWindow::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self_pointer) {
  auto* self = static_cast<ShellWindow*>(self_pointer);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // one window only
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // The page is the application: history moves and reloads would drop the editor's session
  // with whatever it has not saved yet.
  const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
  if (kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || kind == WEBKIT_NAVIGATION_TYPE_RELOAD) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitURIRequest* target = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(target);
  if (uri && navigation::allowed(uri, self->origin_)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean ShellWindow::context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // The page shows its own menus and prevents this one; what still arrives here is a text field
  // or a selection, which keeps its editing entries and nothing that navigates.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool previous_kept = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (previous_kept && !pending_separator) {
        pending_separator = item;
      } else {
        webkit_context_menu_remove(menu, item);
      }
      continue;
    }
    if (editing_menu_action(webkit_context_menu_item_get_stock_action(item))) {
      previous_kept = true;
      pending_separator = nullptr;
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  if (pending_separator) webkit_context_menu_remove(menu, pending_separator);
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: nothing is shown
}

gboolean ShellWindow::key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  return navigation_key(event->keyval, static_cast<GdkModifierType>(event->state)) ? TRUE : FALSE;
}

gboolean ShellWindow::button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  return navigation_button(event->button) ? TRUE : FALSE;
}

// --- Close, quit, signals --------------------------------------------------------------------

void ShellWindow::request_close() {
  // Without a page nothing unsaved exists any more, and nobody is left to answer the handshake.
  if (page_lost_) {
    quit();
    return;
  }
  if (lifecycle_) lifecycle_->request_close();
}

void ShellWindow::quit_requested() {
  if (page_lost_) {
    quit();
    return;
  }
  if (lifecycle_ && lifecycle_->allow_quit()) quit();
}

void ShellWindow::page_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self_pointer) {
  // The web process died with whatever the editor had not saved; the archive holds every save
  // it answered. A close under way would wait forever for the editor: it ends now. Otherwise
  // the page is loaded again, a few times at most, and comes back to what was saved.
  auto* self = static_cast<ShellWindow*>(self_pointer);
  self->page_lost_ = true;
  if (self->lifecycle_ && self->lifecycle_->state() != CloseState::kIdle) {
    self->quit();
    return;
  }
  if (++self->page_losses_ <= kPageReloads) {
    webkit_web_view_load_uri(self->view_, std::string(navigation::kApplicationOrigin).c_str());
  }
}

void ShellWindow::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_pointer) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<ShellWindow*>(self_pointer)->page_lost_ = false;
}

gboolean ShellWindow::delete_event(GtkWidget*, GdkEvent*, gpointer self_pointer) {
  static_cast<ShellWindow*>(self_pointer)->request_close();
  return TRUE;  // the window never closes by itself
}

gboolean ShellWindow::destroy_event(GtkWidget*, GdkEvent*, gpointer self_pointer) {
  // Another client destroyed the X window. Left to GTK the widget would go with the web view and
  // the editor's unsaved text, and the process would run on without a window, holding the lock.
  // It is a close instead: the page, alive without a window, saves and approves the exit.
  auto* self = static_cast<ShellWindow*>(self_pointer);
  self->request_close();
  if (self->reshow_source_ == 0) {
    self->reshow_source_ = g_timeout_add_seconds(kLostWindowGraceSeconds, &ShellWindow::reshow_lost_window, self);
  }
  return TRUE;  // the widget stays
}

gboolean ShellWindow::reshow_lost_window(gpointer self_pointer) {
  // The close did not end the process: a window made anew shows the page's reason.
  auto* self = static_cast<ShellWindow*>(self_pointer);
  self->reshow_source_ = 0;
  // Still marked shown, the widget would not build its X window again.
  gtk_widget_hide(self->window_);
  gtk_widget_unrealize(self->window_);
  gtk_widget_show_all(self->window_);
  if (gtk_widget_get_window(self->window_) != nullptr) gtk_window_present(GTK_WINDOW(self->window_));
  return G_SOURCE_REMOVE;
}

gboolean ShellWindow::on_signal(gpointer self_pointer) {
  // A termination request is a Quit: allowed once the exit was approved, else a close request.
  static_cast<ShellWindow*>(self_pointer)->quit_requested();
  return G_SOURCE_CONTINUE;
}

// --- Menu ------------------------------------------------------------------------------------

void ShellWindow::render_menu() {
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = gtk_menu_bar_new();
  for (size_t top = 0; top < menu_.size(); ++top) {
    const MenuItem& entry = menu_[top];
    GtkWidget* title = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), title);
    if (entry.kind != MenuItem::Kind::kSubmenu) continue;
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators_);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), submenu);
    for (size_t child = 0; child < entry.items.size(); ++child) {
      const MenuItem& item = entry.items[child];
      GtkWidget* widget = item.kind == MenuItem::Kind::kCheck ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                                              : gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_object_set_data(G_OBJECT(widget), "velmora-item", GINT_TO_POINTER(static_cast<int>(top) * kMenuStride + static_cast<int>(child)));
      g_signal_connect(widget, "activate", G_CALLBACK(&ShellWindow::on_menu_item), this);
      if (!item.accelerator.empty()) {
        guint key = 0;
        GdkModifierType modifiers{};
        parse_accelerator(item.accelerator, key, modifiers);
        if (key) gtk_widget_add_accelerator(widget, "activate", accelerators_, key, modifiers, GTK_ACCEL_VISIBLE);
      }
      // Ctrl+Y is the other usual Redo key; the menu shows Ctrl+Shift+Z.
      if (item.kind == MenuItem::Kind::kPredefined && item.role == Role::kRedo) {
        gtk_widget_add_accelerator(widget, "activate", accelerators_, GDK_KEY_y, GDK_CONTROL_MASK, GTK_ACCEL_LOCKED);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), widget);
    }
  }
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_);
}

void ShellWindow::relabel(const std::vector<MenuItem>& items, GtkMenuShell* shell) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  size_t index = 0;
  for (GList* it = children; it && index < items.size(); it = it->next, ++index) {
    GtkMenuItem* widget = GTK_MENU_ITEM(it->data);
    gtk_menu_item_set_label(widget, items[index].text.c_str());
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(widget)) relabel(items[index].items, GTK_MENU_SHELL(submenu));
  }
  g_list_free(children);
}

void ShellWindow::on_menu_item(GtkMenuItem* widget, gpointer self_pointer) {
  auto* self = static_cast<ShellWindow*>(self_pointer);
  const int code = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "velmora-item"));
  const size_t top = static_cast<size_t>(code / kMenuStride), child = static_cast<size_t>(code % kMenuStride);
  if (top >= self->menu_.size() || child >= self->menu_[top].items.size()) return;
  self->activate(self->menu_[top].items[child]);
}

void ShellWindow::activate(const MenuItem& item) {
  if (item.kind == MenuItem::Kind::kPlain) {
    if (ui_language::export_item_key(item.id)) {
      emit(item.id);  // the editor knows the lesson on screen and runs the export
      return;
    }
    if (item.id != ui_language::kPasteItemId) return;
    // The editor decides between an image paste and the ordinary one while it has the focus.
    if (gtk_window_is_active(GTK_WINDOW(window_))) {
      emit(ui_language::kPasteEvent);
    } else {
      standard_paste();
    }
    return;
  }
  switch (item.role) {
    case Role::kCloseWindow:
      request_close();
      break;
    case Role::kQuit:
      quit_requested();
      break;
    case Role::kUndo:
      emit(ui_language::kUndoEvent);
      break;
    case Role::kRedo:
      emit(ui_language::kRedoEvent);
      break;
    case Role::kCut:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case Role::kCopy:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case Role::kPaste:
      standard_paste();
      break;
    case Role::kSelectAll:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case Role::kToggleFullScreen: {
      GdkWindow* gdk = gtk_widget_get_window(window_);
      if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unfullscreen(GTK_WINDOW(window_));
      } else {
        gtk_window_fullscreen(GTK_WINDOW(window_));
      }
      break;
    }
    case Role::kMinimize:
      gtk_window_iconify(GTK_WINDOW(window_));
      break;
    case Role::kMaximize:
      if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
        gtk_window_unmaximize(GTK_WINDOW(window_));
      } else {
        gtk_window_maximize(GTK_WINDOW(window_));
      }
      break;
    case Role::kAbout:
      gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", "Velmora Notes", "version", "1.0.2", "comments",
                            "Velmora Notes — local rich text canvas", "logo-icon-name", "velmora-notes", nullptr);
      break;
    case Role::kNone:
      break;
  }
}

// --- Automation (test builds) ------------------------------------------------------------------

void ShellWindow::automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_pointer) {
#ifdef VELMORA_AUTOMATION
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmora-notes");
  webkit_application_info_set_version(info, 1, 0, 2);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&ShellWindow::create_automation_view), self_pointer);
#else
  (void)session;
  (void)self_pointer;
#endif
}

WebKitWebView* ShellWindow::create_automation_view(WebKitAutomationSession*, gpointer self_pointer) {
  return static_cast<ShellWindow*>(self_pointer)->view_;
}

}  // namespace velmora::platform
