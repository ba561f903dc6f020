// The system clipboard (GTK's CLIPBOARD selection) as a clipboard::Source and clipboard::Sink.
// Main thread only: every call may run a nested main loop while the owner answers.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "clipboard/clipboard.h"

namespace velmora::platform {

class GtkClipboardSource : public clipboard::Source {
 public:
  GtkClipboardSource();
  std::optional<std::string> data(std::string_view mime) override;
  std::optional<std::string> uri_list() override;
  std::optional<std::string> canvas_text() override;
  std::optional<Size> probe(const std::string& tiff) override;
  std::optional<std::string> to_png(const std::string& tiff) override;

 private:
  std::optional<std::string> fetch(const char* target);
  bool offered(const char* target) const;

  GtkClipboard* clipboard_;
  std::vector<std::string> targets_;  // the target names offered when the source was made
};

class GtkClipboardSink : public clipboard::Sink {
 public:
  // Offers the image under its MIME type and, when not empty, the canvas text under the
  // canvas type; the process keeps ownership until another program takes the clipboard.
  bool set(const std::string& image, const std::string& mime, const std::string& canvas) override;
};

}  // namespace velmora::platform
