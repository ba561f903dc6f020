#include "storage/store.h"
#include "validation/validation.h"

namespace velmora::storage {

DocumentRules DocumentRules::standard() {
  DocumentRules rules;
  rules.validate = [](std::string_view text) { return validation::validate(text); };
  rules.check_assets = [](const std::string&, std::string_view) { return ok_status(); };
  return rules;
}

}  // namespace velmora::storage
