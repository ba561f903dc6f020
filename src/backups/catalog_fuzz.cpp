// Fuzzes the backup catalog reader: a text it accepts serialises and reads back to the same
// catalog, so a rewrite never loses what was read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "backups/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::backups;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto catalog = parse_catalog(text);
  if (!catalog.ok()) return 0;
  auto written = serialize(*catalog);
  if (!written.ok()) {
    std::fprintf(stderr, "an accepted catalog does not serialise: %s\n", written.error().text().c_str());
    std::abort();
  }
  auto again = parse_catalog(*written);
  if (!again.ok() || !(*again == *catalog)) {
    std::fprintf(stderr, "a rewritten catalog reads back differently: %s\n", written->c_str());
    std::abort();
  }
  return 0;
}
