/*
 * Reads the desktop clipboard through GTK and offers an image on it, with a canvas text beside it
 * when there is one. A source notes the offered targets once, when it is built, and later reads
 * ask only for those. TIFF data is converted to PNG through a pixbuf loader. A sink hands GTK a
 * heap copy of its data, which callbacks serve and finally free.
 */
#include "platform/gtk_clipboard.h"

#include <algorithm>
#include <memory>

namespace velmora::platform {
namespace {

// Holds its own copies, because a paste can ask for the data long after set() has returned.
struct Offer {
  std::string image;
  std::string mime;
  std::string canvas;
};

enum : guint { kImageTarget = 1, kCanvasTarget = 2 };

void get_offer(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* offer = static_cast<const Offer*>(data);
  const std::string& bytes = info == kImageTarget ? offer->image : offer->canvas;
  // The 8 is the number of bits in a unit, which marks the data as plain bytes.
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
}

// GTK calls this when the clipboard is cleared or gets new contents.
void clear_offer(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }

}  // namespace

GtkClipboardSource::GtkClipboardSource() : clipboard_(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) {
  GdkAtom* atoms = nullptr;
  gint count = 0;
  // When no targets arrive, targets_ stays empty and fetch() returns nothing for any name.
  if (gtk_clipboard_wait_for_targets(clipboard_, &atoms, &count)) {
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      targets_.emplace_back(name);
      g_free(name);
    }
    g_free(atoms);
  }
}

bool GtkClipboardSource::offered(const char* target) const {
  return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
}

std::optional<std::string> GtkClipboardSource::fetch(const char* target) {
  // Asking only for offered targets avoids waiting on owners that do not answer unknown ones.
  if (!offered(target)) return std::nullopt;
  GtkSelectionData* selection = gtk_clipboard_wait_for_contents(clipboard_, gdk_atom_intern(target, FALSE));
  if (!selection) return std::nullopt;
  std::optional<std::string> bytes;
  const gint length = gtk_selection_data_get_length(selection);
  // A negative length means that the data could not be retrieved; zero is a valid answer and gives
  // an empty string.
  if (length >= 0) {
    const guchar* data = gtk_selection_data_get_data(selection);
    bytes.emplace(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
  gtk_selection_data_free(selection);
  return bytes;
}

std::optional<std::string> GtkClipboardSource::data(std::string_view mime) { return fetch(std::string(mime).c_str()); }
std::optional<std::string> GtkClipboardSource::uri_list() { return fetch("text/uri-list"); }
std::optional<std::string> GtkClipboardSource::canvas_text() { return fetch(clipboard::kCanvasTarget); }

std::optional<clipboard::Source::Size> GtkClipboardSource::probe(const std::string& tiff) {
  return clipboard::tiff_size(tiff);
}

std::optional<std::string> GtkClipboardSource::to_png(const std::string& tiff) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("tiff", &error);
  if (!loader) {
    g_clear_error(&error);
    return std::nullopt;
  }
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(tiff.data()), tiff.size(), &error);
  // The loader must be closed before it is released, even after a failed write. In that case
  // `error` is already set and must not be filled again, so null is passed.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  g_clear_error(&error);
  std::optional<std::string> png;
  // The pixbuf belongs to the loader, so it is encoded before the loader is released below.
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) {
    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
      png.emplace(buffer, size);
      g_free(buffer);
    }
    g_clear_error(&error);
  }
  g_object_unref(loader);
  return png;
}

bool GtkClipboardSink::set(const std::string& image, const std::string& mime, const std::string& canvas) {
  auto offer = std::make_unique<Offer>(Offer{image, mime, canvas});
  GtkTargetEntry targets[2] = {
      {const_cast<gchar*>(offer->mime.c_str()), 0, kImageTarget},
      {const_cast<gchar*>(clipboard::kCanvasTarget), 0, kCanvasTarget},
  };
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Without a canvas text only the first entry is announced, so no reader is offered an empty
  // canvas.
  const guint count = canvas.empty() ? 1 : 2;
  // On success GTK owns the offer and frees it through clear_offer.
  if (!gtk_clipboard_set_with_data(clipboard, targets, count, get_offer, clear_offer, offer.get())) return false;
  // Until here the unique_ptr owns the offer, so the failure return above frees it.
  offer.release();
  return true;
}

}  // namespace velmora::platform
