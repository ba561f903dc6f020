// Small helpers shared by the incremental units: strict JSON equality and the database errors
// that a query raises when a row is missing or a column has the wrong type.
#pragma once

#include <exception>
#include <string>

#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::incremental {

// JSON equality as stored: 100 and 100.0 differ, member order does not matter.
bool json_equal(const Json& a, const Json& b);

// The error of a query that expected a row and found none.
Error no_row_error();

// The error of a column read as text whose value has another SQLite type.
Error type_error(int column, int sqlite_type);

// Runs `body` (returning a Result or Status) and turns an exception of the JSON library, which
// only a damaged stored value could provoke, into an error value: nothing throws across the
// module boundary.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Error::message(std::string("Dati archivio inattesi: ") + e.what());
  }
}

}  // namespace velmora::incremental
