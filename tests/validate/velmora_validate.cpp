// velmora_validate: the native document rules as a line service, for the editor's test that
// both validators agree. Each input line is a JSON string literal holding one document text;
// each output line is `null` for an accepted text or the refusal message as a JSON string.
#include <iostream>
#include <string>

#include "core/canonical_json.h"
#include "validation/validation.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto parsed = velmora::parse_json(line);
    if (!parsed.ok() || !parsed->is_string()) {
      std::cout << "\"velmora_validate: each line must be one JSON string\"\n" << std::flush;
      continue;
    }
    const velmora::Status verdict = velmora::validation::validate(parsed->get_ref<const std::string&>());
    std::cout << (verdict.ok() ? std::string("null")
                               : velmora::Json(verdict.error().text()).dump(-1, ' ', false,
                                                                            velmora::Json::error_handler_t::replace))
              << '\n'
              << std::flush;
  }
  return 0;
}
