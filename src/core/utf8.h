// UTF-8 well-formedness: paths and texts that must be stored or shown faithfully are checked
// with this one rule (no overlong forms, no surrogates, nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

bool valid_utf8(std::string_view text);

// Unicode scalar values in a UTF-8 text: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view text);

}  // namespace velmora
