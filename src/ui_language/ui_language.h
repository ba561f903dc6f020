// The native side's interface language: the current language, catalog lookup, the mapping of
// menu labels back to their keys, and the user's preferred languages from the environment.
//
// The five catalogs are the editor's own JSON files, compiled into the executable and parsed
// once on first use. Keys are the source texts (Italian for messages, English for the menu
// labels); a missing or empty text falls back to English, then to the key itself.
// Thread rules: the current language is one atomic word, read from any thread; the catalogs are
// initialised once by whichever thread needs them first and never change afterwards.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::ui_language {

// Languages by index; index 0 is the language at start.
inline constexpr std::array<std::string_view, 5> kLocales = {"en-US", "de-DE", "it-IT", "fr-FR", "es-ES"};

// The 29 menu labels in matching order (earlier keys win where translations coincide).
extern const std::array<std::string_view, 29> kMenuKeys;

inline constexpr std::string_view kUnsupported = "Unsupported UI language";

// The current language's index into kLocales.
size_t selected();
// Sets the current language; fails with kUnsupported unless `locale` is exactly one of kLocales.
Status select(std::string_view locale);

// The text of `key` in the current language (see the header comment for the fallbacks).
std::string text(std::string_view key);
// The menu-label key that `label` (ampersands removed) equals, or whose text it equals in any
// catalog; std::nullopt when none.
std::optional<std::string> menu_key(std::string_view label);

// Turns the user's language names (most preferred first, as LANGUAGE/LC_ALL/LC_MESSAGES/LANG
// give them: "fr_FR.UTF-8", "de:en", "C") into "xx-YY" texts: encoding and modifier dropped,
// "_" turned into "-", then the keep rule (only ASCII letters, digits and "-", non-empty);
// "C" and "POSIX" are dropped, duplicates keep their first place.
std::vector<std::string> preferences_from(const std::vector<std::string>& names);

// The catalogs as parsed: one JSON object per language, in kLocales order. Also used by tests.
const std::array<Json, 5>& catalogs();

}  // namespace velmora::ui_language
