// Fuzzes the JSON reader and the canonical writer: any text the reader accepts has one canonical
// form, which reads back to the same value and is its own canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "core/canonical_json.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (DuplicateKeys duplicates : {DuplicateKeys::kLastWins, DuplicateKeys::kRefuse}) {
    auto parsed = parse_json(text, duplicates);
    if (!parsed.ok()) continue;
    const std::string canonical = canonical_json(*parsed);
    auto again = parse_json(canonical, DuplicateKeys::kRefuse);
    if (!again.ok()) fail("canonical text does not read back", canonical + " / " + again.error().text());
    if (*again != *parsed) fail("canonical text reads back to another value", canonical);
    if (canonical_json(*again) != canonical) fail("canonical form is not stable", canonical);
  }
  return 0;
}
