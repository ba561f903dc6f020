// UTF-8 well-formedness: paths and texts that must be stored or shown faithfully are checked
// with this one rule (no overlong forms, no surrogates, nothing past U+10FFFF).
#pragma once

#include <string_view>

namespace velmora {

bool valid_utf8(std::string_view text);

}  // namespace velmora
