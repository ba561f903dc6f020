// The notebook document rules: whether a JSON text is an acceptable workspace document or
// standalone lesson document. Every path that accepts a document calls validate() before
// anything is written or trusted; it has no side effects.
//
// Thread rules: a pure function; call it from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmora::validation {

// Success, or Error::message with the exact user-facing text (for example
// "Archivio non valido: blocco" or "Bollicine non valide").
Status validate(std::string_view text);

}  // namespace velmora::validation
