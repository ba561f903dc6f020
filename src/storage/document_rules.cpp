/*
 * Supplies the standard document checks: text goes to the validator, and assets are checked
 * through an `AssetStore` made for the given directory.
 */
#include "assets/assets.h"
#include "storage/store.h"
#include "validation/validation.h"

namespace velmora::storage {

DocumentRules DocumentRules::standard() {
  DocumentRules rules;
  rules.validate = [](std::string_view text) { return validation::validate(text); };
  rules.check_assets = [](const std::string& dir, std::string_view text) {
    return assets::AssetStore(dir).check_workspace(text);
  };
  return rules;
}

}  // namespace velmora::storage
