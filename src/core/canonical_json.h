// Canonical JSON: the one fixed text form of every JSON value that Velmora Notes stores or
// digests, and the reader that every JSON text passes through.
//
// The form: no whitespace; object members in ascending byte order of their keys; strings
// escaped only where JSON requires it (\" and \\; \b \f \n \r \t; other control characters as
// \u00xx with lower-case hex digits), everything else written as UTF-8; integers in plain
// decimal; other numbers in the shortest decimal form that reads back to the same double,
// always with a fraction part or an exponent (100.0 stays "100.0", 1e21 is "1e21", 1e-7 is
// "1e-7"). Archives written earlier must keep verifying, so this form never changes.
//
// Thread rules: free functions without shared state.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmora {

// Objects are std::map keyed by std::string, which orders keys by unsigned bytes.
using Json = nlohmann::json;

enum class DuplicateKeys {
  kLastWins,  // the JSON reader's usual behaviour
  kRefuse,    // a repeated member name in any object is an error
};

// The deepest nesting of arrays and objects any JSON text may have (the archive's own SQL JSON
// functions stop at the same depth). Values are copied, compared and written recursively by the
// JSON library, so a bound here is what keeps hostile input from exhausting the stack.
inline constexpr std::size_t kMaxJsonDepth = 1000;
inline constexpr const char* kJsonTooDeep = "Annidamento JSON oltre 1000 livelli";

// Parses UTF-8 JSON text. A text nested deeper than kMaxJsonDepth is refused with kJsonTooDeep
// before any value is built; other error texts are the reader's description of the problem
// (a repeated member name reads "nome di membro duplicato: <name>").
Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::kLastWins);

// Whether the arrays and objects of `text` nest deeper than kMaxJsonDepth. Exact for valid JSON
// and for the valid prefix of invalid JSON, which is all the reader ever builds.
bool nested_too_deep(std::string_view text);

// The canonical text of a value.
std::string canonical_json(const Json& value);

// Appends the canonical text of `value` to `out`.
void append_canonical_json(std::string& out, const Json& value);

// Appends `text` as a canonical JSON string literal (with the quotation marks).
void append_json_string(std::string& out, std::string_view text);

// Appends a double in the canonical number form.
void append_json_double(std::string& out, double value);

}  // namespace velmora
