#include "validation/validation.h"

namespace velmora::validation {

Status validate(std::string_view) { return Error::message("not built yet"); }

}  // namespace velmora::validation
