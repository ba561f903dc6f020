// File names for exported notebook items: any title becomes a name that every common file
// system accepts (Linux, macOS, Windows, FAT and exFAT), and siblings never share a name even on
// a file system that ignores case.
//
// Thread rules: plain functions and values.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace velmora::notebook_export {

// Longest name in bytes before a number or an extension is added; with " (99999)" and ".md" a
// name stays well below the 255-byte limit of common file systems.
inline constexpr std::size_t kMaxNameBytes = 120;

// `title` (valid UTF-8) made safe: control characters and / \ : * ? " < > | become "_", outer
// white space and trailing dots go, a leading dot becomes "_", a reserved device name (CON,
// NUL, COM1, ...) gets a leading "_", and long names are cut at a character boundary. A title
// that leaves nothing gives `fallback` (which must itself be safe).
std::string safe_name(std::string_view title, std::string_view fallback);

// The names taken inside one directory.
class NameSet {
 public:
  // Reserves a name without numbering (a name the exporter itself uses).
  void reserve(std::string_view name);
  // `base` + `extension` when free, else `base` + " (2)" + `extension`, " (3)", ...; the name
  // returned is taken from then on. Names are compared ignoring ASCII case.
  std::string claim(std::string_view base, std::string_view extension);

 private:
  std::set<std::string> taken_;  // folded
};

}  // namespace velmora::notebook_export
