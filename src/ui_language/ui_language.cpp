/*
 * Keeps the selected language as an index and answers text lookups from catalogs that are parsed
 * on first use. The same index addresses kLocales, kCatalogFiles and the parsed array, so these
 * must stay in the same order. text() goes from key to translation, and menu_key goes back from a
 * label in any of the languages to its key, which lets a menu be relabelled repeatedly.
 * preferences_from stands apart and only reshapes the names it is given.
 */
#include "ui_language/ui_language.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <span>

#include "platform/embedded_file.h"

namespace velmora::ui_language {

// Generated at build time from the editor's catalogs (en.json, de.json, ...).
std::span<const EmbeddedFile> catalog_files();

// menu_key scans this from the front, so moving an entry can change its answer: "Beenden" gives
// "Exit" because that stands before "Quit".
const std::array<std::string_view, 29> kMenuKeys = {
    "File", "Edit", "View", "Window", "Help", "Undo", "Redo", "Cut", "Copy", "Paste",
    "Select All", "Minimize", "Zoom", "Close Window", "Quit Velmora Notes", "About Velmora Notes",
    "Services", "Hide Velmora Notes", "Hide Others", "Show All", "Enter Full Screen", "Exit Full Screen",
    "Toggle Full Screen", "Close", "Exit", "Quit", "About", "Hide", "Maximize",
};

namespace {

std::atomic<size_t> g_selected{0};

// The catalog file of each language, in kLocales order.
constexpr std::array<std::string_view, 5> kCatalogFiles = {"/en.json", "/de.json", "/it.json", "/fr.json", "/es.json"};

std::array<Json, 5> load_catalogs() {
  std::array<Json, 5> result;
  for (size_t i = 0; i < kCatalogFiles.size(); ++i) {
    // Set before the search, so a language whose file is not found still has an object to look
    // keys up in.
    result[i] = Json::object();
    for (const auto& file : catalog_files()) {
      if (file.path != kCatalogFiles[i]) continue;
      auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
      // A catalog that is not an object is treated as empty: every lookup then falls back.
      if (parsed.ok() && parsed->is_object()) result[i] = std::move(parsed).value();
    }
  }
  return result;
}

// The non-empty text of `key` in `catalog`, or nullptr.
const std::string* lookup(const Json& catalog, std::string_view key) {
  const auto it = catalog.find(key);
  if (it == catalog.end() || !it->is_string()) return nullptr;
  const auto& value = it->get_ref<const std::string&>();
  return value.empty() ? nullptr : &value;
}

// The parameter is unsigned char because std::isalnum is undefined for negative values; the ASCII
// test keeps the result independent of the C locale for higher bytes.
bool keepable(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c < 0x80 && (std::isalnum(c) || c == '-');
  });
}

}  // namespace

const std::array<Json, 5>& catalogs() {
  static const std::array<Json, 5> parsed = load_catalogs();  // thread-safe once-initialisation
  return parsed;
}

size_t selected() { return g_selected.load(); }

Status select(std::string_view locale) {
  const auto it = std::find(kLocales.begin(), kLocales.end(), locale);
  if (it == kLocales.end()) return Error::message(std::string(kUnsupported));
  // The store comes after the check, so a refused locale leaves the selection as it was.
  g_selected.store(static_cast<size_t>(it - kLocales.begin()));
  return ok_status();
}

std::string text(std::string_view key) {
  const auto& all = catalogs();
  if (const auto* value = lookup(all[selected()], key)) return *value;
  if (const auto* value = lookup(all[0], key)) return *value;
  return std::string(key);
}

std::optional<std::string> menu_key(std::string_view label) {
  std::string bare;
  bare.reserve(label.size());
  for (char c : label) {
    if (c != '&') bare.push_back(c);
  }
  const auto& all = catalogs();
  for (const auto key : kMenuKeys) {
    if (bare == key) return std::string(key);
    for (const auto& catalog : all) {
      const auto it = catalog.find(key);
      if (it != catalog.end() && it->is_string() && it->get_ref<const std::string&>() == bare) return std::string(key);
    }
  }
  return std::nullopt;
}

std::vector<std::string> preferences_from(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& name : names) {
    std::string_view text = name;
    if (text == "C" || text == "POSIX") continue;
    // With neither character present, find_first_of gives npos and substr keeps the whole name.
    text = text.substr(0, text.find_first_of(".@"));  // "fr_FR.UTF-8@euro" -> "fr_FR"
    std::string locale(text);
    std::replace(locale.begin(), locale.end(), '_', '-');
    if (!keepable(locale)) continue;
    // Compared after the rewriting, so "it_IT.UTF-8" and "it_IT" both become "it-IT" and are kept
    // once.
    if (std::find(kept.begin(), kept.end(), locale) == kept.end()) kept.push_back(std::move(locale));
  }
  return kept;
}

}  // namespace velmora::ui_language
