/*
 * Moves one image between the clipboard interfaces and memory, within fixed limits on bytes, sides
 * and pixels. read() turns to the next kind of content only when the one before yielded nothing;
 * data that is present but breaks a limit ends the search with an error. Canvas text is secondary:
 * when too long it is dropped and the image kept. The parsers for URI lists, UTF-8 and TIFF work
 * on raw bytes and keep no state between calls.
 */
#include "clipboard/clipboard.h"

#include <fcntl.h>

#include <cctype>

#include "fs/env.h"

namespace velmora::clipboard {
namespace {

// Returns 0 to 15, or -1 for any other character, so callers test for a negative value. For 'B' it
// is 'B' - 'A' + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Kept apart because read() treats them differently: kTooLarge ends in an error, kUnreadable lets
// the TIFF be tried.
enum class FileRead { kData, kTooLarge, kUnreadable };

// Reads at most kMaxImageBytes + 1 bytes, so a special file that never ends cannot exhaust
// memory; the caller's size check then refuses it.
FileRead read_file(const std::string& path, std::string& out) {
  fs::Env& env = fs::env();
  const auto info = env.stat(path);
  if (!info.ok()) return FileRead::kUnreadable;
  // Refuses a large file before opening it. The loop below counts again, since a special file may
  // report size 0 and a regular one may grow.
  if (static_cast<std::uint64_t>(info->size) > kMaxImageBytes) return FileRead::kTooLarge;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  const auto fd = env.open(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return FileRead::kUnreadable;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const auto n = env.read(fd->get(), buffer);
    if (!n.ok()) return FileRead::kUnreadable;
    if (*n == 0) break;
    bytes.append(buffer, *n);
    // Tested after the append, so bytes may pass the limit by up to one buffer. The result is
    // still kData, and the final size check in read() turns it into an error.
    if (bytes.size() > kMaxImageBytes) break;
  }
  out = std::move(bytes);
  return FileRead::kData;
}

}  // namespace

Status check_tiff_size(std::uint64_t width, std::uint64_t height) {
  // The sides are tested before the product, which is then at most 8192 * 8192 = 67,108,864 and
  // cannot overflow. 4000 x 4000 is exactly the limit and passes; 4000 x 4001 does not.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
    return Error::message("Risoluzione clipboard eccessiva: massimo 16 megapixel");
  return ok_status();
}

// Counts lead bytes without validating. "a", "è" and an emoji outside the BMP take 1 + 2 + 4 = 7
// bytes and give 1 + 1 + 2 = 4 units.
size_t utf16_units(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

// Decodes one sequence at a time and copies it only when it is complete and in range. The output
// can be longer than the input, as one bad byte becomes the three bytes of U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // min is the smallest code point that needs this length; a lower result is an overlong form
      // and is rejected below.
      length = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, min = 0x10000;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
    std::uint32_t code = c & (0xFF >> (length + 1));
    size_t j = 1;
    for (; j < length && i + j < bytes.size(); ++j) {
      const auto next = static_cast<unsigned char>(bytes[i + j]);
      if ((next & 0xC0) != 0x80) break;
      code = (code << 6) | (next & 0x3F);
    }
    // E2 82 followed by 'a' stops with j = 2: one replacement is written and 'a' is read again as
    // a character of its own. ED A0 80 decodes to 0xD800, a surrogate, and is replaced too.
    if (j < length || code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      out += kReplacement;
      i += j;  // the maximal invalid prefix is replaced once
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::optional<std::string> first_file_path(std::string_view uri_list) {
  size_t start = 0;
  // The bound includes size() so that an empty remainder is still a valid start. The last line
  // sets start to size() + 1, which ends the loop.
  while (start <= uri_list.size()) {
    auto end = uri_list.find('\n', start);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string_view line = uri_list.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;  // comments are allowed in URI lists
    std::string_view rest;
    if (line.starts_with("file:///")) {
      rest = line.substr(7);
    } else if (line.starts_with("file://localhost/")) {
      rest = line.substr(16);
    } else {
      continue;
    }
    std::string path;
    bool valid = true;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        // Both digits must lie inside the text. In "/bad%2" the '%' is at 4 and 4 + 2 is not below
        // the size 6, so the line is dropped and the search goes on with the next.
        const int high = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
        const int low = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
        if (high < 0 || low < 0) {
          valid = false;
          break;
        }
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      } else {
        path.push_back(rest[i]);
      }
    }
    // A NUL byte cannot name a file; a query or fragment is no part of a local path.
    if (!valid || path.find('\0') != std::string::npos) continue;
    return path;
  }
  return std::nullopt;
}

std::optional<Source::Size> tiff_size(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  bool little;
  // The explicit length 4 keeps the NUL that belongs to the signature.
  if (bytes.starts_with(std::string_view("II*\0", 4))) {
    little = true;
  } else if (bytes.starts_with(std::string_view("MM\0*", 4))) {
    little = false;
  } else {
    return std::nullopt;
  }
  // Neither this nor u32 checks bounds; the size tests before each use must cover every byte they
  // read.
  const auto u16 = [&](size_t at) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
    return little ? (a | b << 8) : (a << 8 | b);
  };
  const auto u32 = [&](size_t at) -> std::uint32_t {
    return little ? (u16(at) | u16(at + 2) << 16) : (u16(at) << 16 | u16(at + 2));
  };
  // Held in 64 bits so that adding 2 to an offset near the 32-bit maximum cannot wrap past the
  // size test.
  const std::uint64_t directory = u32(4);
  if (directory + 2 > bytes.size()) return std::nullopt;
  const std::uint32_t entries = u16(directory);
  if (directory + 2 + std::uint64_t{entries} * 12 > bytes.size()) return std::nullopt;
  Source::Size size;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const size_t entry = directory + 2 + size_t{i} * 12;
    const std::uint32_t tag = u16(entry), type = u16(entry + 2), count = u32(entry + 4);
    if ((tag != 256 && tag != 257) || count != 1) continue;
    std::uint64_t value;
    if (type == 3) {
      // Reading this with u32 in a big-endian file would turn 300 into 300 * 65536 = 19,660,800.
      value = u16(entry + 8);  // SHORT, left-justified in the value field
    } else if (type == 4) {
      value = u32(entry + 8);  // LONG
    } else {
      continue;
    }
    (tag == 256 ? size.width : size.height) = value;
  }
  return size;
}

Result<std::optional<Captured>> read(Source& source) {
  std::optional<std::string> data = source.data("image/png");
  if (!data) data = source.data("image/jpeg");
  if (!data) {
    if (const auto list = source.uri_list()) {
      if (const auto path = first_file_path(*list)) {
        std::string bytes;
        switch (read_file(*path, bytes)) {
          case FileRead::kTooLarge:
            return Error::message("Immagine troppo grande: massimo 12 MiB");
          case FileRead::kData:
            data = std::move(bytes);
            break;
          case FileRead::kUnreadable:
            break;
        }
      }
    }
  }
  if (!data) {
    auto tiff = source.data("image/tiff");
    if (!tiff) return std::optional<Captured>();
    if (tiff->size() > kMaxImageBytes) return Error::message("Clipboard TIFF troppo grande: massimo 12 MiB");
    // The size is checked before to_png(), so an image with too many pixels is refused before it
    // is decoded.
    const auto size = source.probe(*tiff);
    if (!size) return Error::message("Immagine clipboard non valida");
    VL_RETURN_IF_ERROR(check_tiff_size(size->width, size->height));
    auto png = source.to_png(*tiff);
    if (!png) return Error::message("Immagine clipboard corrotta");
    data = std::move(png);
  }
  // Applies to every route, including a PNG made from a small TIFF, which may itself be too large.
  if (data->empty() || data->size() > kMaxImageBytes)
    return Error::message("Immagine vuota o troppo grande: massimo 12 MiB");

  Captured captured;
  captured.image = std::move(*data);
  if (auto text = source.canvas_text(); text && utf16_units(*text) <= kMaxCanvasUnits)
    captured.canvas_data = utf8_lossy(*text);
  return std::optional<Captured>(std::move(captured));
}

Status write(Sink& sink, const std::string& image, const std::string& mime, const std::string& canvas) {
  // Checked before the sink is called, so a refused text leaves the clipboard's content as it was.
  if (canvas.find('\0') != std::string::npos) return Error::message("Metadati clipboard non validi");
  if (!sink.set(image, mime, canvas)) return Error::message("Scrittura clipboard non riuscita");
  return ok_status();
}

}  // namespace velmora::clipboard
