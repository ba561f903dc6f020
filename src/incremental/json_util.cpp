/*
 * Compares JSON values through their canonical text, and builds the SQLite errors, with Italian
 * messages, for a missing row or a column that does not hold text.
 */
#include "incremental/json_util.h"

#include <sqlite3.h>

namespace velmora::incremental {

bool json_equal(const Json& a, const Json& b) { return canonical_json(a) == canonical_json(b); }

Error no_row_error() { return Error::sqlite(SQLITE_DONE, "La query non ha restituito righe"); }

Error type_error(int column, int sqlite_type) {
  // Codes other than the four tested here are named TEXT.
  const char* name = sqlite_type == SQLITE_NULL      ? "NULL"
                     : sqlite_type == SQLITE_INTEGER ? "INTEGER"
                     : sqlite_type == SQLITE_FLOAT   ? "REAL"
                     : sqlite_type == SQLITE_BLOB    ? "BLOB"
                                                     : "TEXT";
  return Error::sqlite(SQLITE_MISMATCH,
                       "Tipo non valido nella colonna " + std::to_string(column) + ": " + name + " al posto di TEXT");
}

}  // namespace velmora::incremental
