// Fuzzes the document rules: any text gets a verdict without a crash, and the same verdict twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "validation/validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const velmora::Status first = velmora::validation::validate(text);
  const velmora::Status second = velmora::validation::validate(text);
  if (first.ok() != second.ok() || (!first.ok() && first.error() != second.error())) {
    std::fprintf(stderr, "validate gave two verdicts for one text\n");
    std::abort();
  }
  return 0;
}
