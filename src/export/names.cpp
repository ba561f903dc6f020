/*
 * Turns titles into file names and keeps the names of one directory distinct. safe_name works on a
 * single title; NameSet then numbers clashes, comparing complete names, extension included, in the
 * folded form that the device check also uses.
 */
#include "export/names.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace velmora::notebook_export {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// UTF-8 bytes can be.
std::string fold(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool reserved_device(std::string_view name) {
  static const std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  // Windows refuses the device names with any extension too ("nul.md").
  const std::string base = fold(name.substr(0, name.find('.')));
  if (std::find(kPlain.begin(), kPlain.end(), base) != kPlain.end()) return true;
  // The length check lets "com10" through.
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9';
}

// Outer white space, and the trailing dots that Windows drops silently.
void trim(std::string& name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '.')) name.pop_back();
  std::size_t start = 0;
  while (start < name.size() && (name[start] == ' ' || name[start] == '\t')) ++start;
  name.erase(0, start);
}

}  // namespace

std::string safe_name(std::string_view title, std::string_view fallback) {
  static constexpr std::string_view kForbidden = "/\\:*?\"<>|";
  std::string name;
  name.reserve(title.size());
  // Working byte by byte is sound, since every byte of a multi-byte UTF-8 character is 0x80 or
  // higher and matches none of these.
  for (const char c : title) {
    const auto byte = static_cast<unsigned char>(c);
    name += (byte < 0x20 || byte == 0x7f || kForbidden.find(c) != std::string_view::npos) ? '_' : c;
  }
  trim(name);
  if (name.size() > kMaxNameBytes) {
    std::size_t cut = kMaxNameBytes;
    // Never split a UTF-8 sequence: back up to the start of the character at the cut.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    // The cut can expose a new trailing dot or space.
    trim(name);
  }
  if (name.empty()) return std::string(fallback);
  // Trimming leaves leading dots in place, so they are handled here.
  if (name.front() == '.') name.front() = '_';
  if (reserved_device(name)) name.insert(0, "_");
  return name;
}

void NameSet::reserve(std::string_view name) { taken_.insert(fold(name)); }

std::string NameSet::claim(std::string_view base, std::string_view extension) {
  std::string name = std::string(base) + std::string(extension);
  for (int n = 2; taken_.contains(fold(name)); ++n) {
    name = std::string(base) + " (" + std::to_string(n) + ")" + std::string(extension);
  }
  taken_.insert(fold(name));
  return name;
}

}  // namespace velmora::notebook_export
