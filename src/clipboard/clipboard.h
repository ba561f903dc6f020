// Clipboard images: reading an image (and the canvas copy text) from the system clipboard and
// writing a stored image back, with every size limit applied before data is trusted.
//
// The rules live here against two small interfaces, Source and Sink; the GTK side
// (gtk_clipboard.h) provides them over the CLIPBOARD selection. Reading prefers PNG, then JPEG,
// then the first local file named by a URI list, then a TIFF converted to PNG.
// Thread rules: Source and Sink implementations touch the clipboard, so read() and write() run
// on the main thread; the pure helpers run anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmora::clipboard {

inline constexpr std::uint64_t kMaxImageBytes = 12582912;  // 12 MiB
inline constexpr std::uint64_t kMaxSide = 8192;
inline constexpr std::uint64_t kMaxPixels = 16000000;
inline constexpr size_t kMaxCanvasUnits = 1000000;      // read from the clipboard, UTF-16 units
inline constexpr size_t kMaxCanvasBytes = 1000000;      // given to write_clipboard_asset
inline constexpr size_t kMaxRequestIdBytes = 100;
inline constexpr size_t kMaxStoredCaptures = 8;

inline constexpr const char* kCanvasTarget = "com.velmoranotes.canvas-image.v1";

// What one read found: the image file's bytes (PNG or JPEG as found, or a PNG made from a
// TIFF) and the canvas copy text when one was beside it.
struct Captured {
  std::string image;
  std::optional<std::string> canvas_data;
};

// The clipboard as the reader sees it. Every accessor answers std::nullopt when the clipboard
// offers nothing of that kind.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::optional<std::string> data(std::string_view mime) = 0;  // "image/png", ...
  virtual std::optional<std::string> uri_list() = 0;                   // "text/uri-list"
  virtual std::optional<std::string> canvas_text() = 0;                 // kCanvasTarget

  struct Size {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
  };
  // The pixel size of an image without decoding its pixels; std::nullopt when it is no image.
  virtual std::optional<Size> probe(const std::string& tiff) = 0;
  // The decoded image encoded as PNG; std::nullopt when it does not decode.
  virtual std::optional<std::string> to_png(const std::string& tiff) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Replaces the clipboard's content with the image (and the canvas text when not empty);
  // true when the clipboard took everything.
  virtual bool set(const std::string& image, const std::string& mime, const std::string& canvas) = 0;
};

// The image on the clipboard, std::nullopt when there is none, or one of the clipboard's error
// texts ("Immagine troppo grande: massimo 12 MiB", ...).
Result<std::optional<Captured>> read(Source& source);

// Puts `image` (of type `mime`, from the asset inspection) and `canvas` on the clipboard.
// "Metadati clipboard non validi" for a canvas text with a NUL character, "Scrittura clipboard
// non riuscita" when the clipboard refused.
Status write(Sink& sink, const std::string& image, const std::string& mime, const std::string& canvas);

// Pure helpers, exposed for tests.
Status check_tiff_size(std::uint64_t width, std::uint64_t height);
size_t utf16_units(std::string_view utf8);
std::string utf8_lossy(std::string_view bytes);           // invalid sequences become U+FFFD
std::optional<std::string> first_file_path(std::string_view uri_list);  // first file:// URI, decoded
// The pixel size recorded in the first image directory of a TIFF file, read without decoding
// (missing sizes read 0); std::nullopt when the bytes are not a TIFF file.
std::optional<Source::Size> tiff_size(std::string_view bytes);

}  // namespace velmora::clipboard
