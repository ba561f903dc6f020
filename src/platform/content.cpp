/*
 * Finds an embedded file by comparing the whole request path, and picks a media type from the
 * ending of a name.
 */
#include "platform/content.h"

#include <array>
#include <utility>

namespace velmora::content {

std::string_view media_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // The order of the table does not matter, since "/a.woff2" does not end with ".woff". Case
    // counts: "/a.PNG" gets the fallback type.
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<EmbeddedFile> find(std::span<const EmbeddedFile> files, std::string_view path) {
  // This comes before the checks below, because an empty path would fail the test for a leading
  // slash.
  if (path.empty() || path == "/") path = "/index.html";
  // The test for ".." covers the whole text, so a name such as "/a..b.js" is refused too.
  if (!path.starts_with('/') || path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos ||
      path.find('\0') != std::string_view::npos)
    return std::nullopt;
  for (const auto& file : files) {
    if (file.path == path) return file;
  }
  return std::nullopt;
}

}  // namespace velmora::content
