/*
 * Wraps SQLite handles in owning types and turns its return codes into Result and Status values. A
 * Connection opens the file, Statements are prepared on it, bound, stepped and read, and a
 * Transaction rolls back when it goes out of scope without a commit. Statement and Transaction
 * keep the bare sqlite3 pointer, so the Connection has to outlive their use. Failures go through
 * sqlite_error, which must run before another call on the same connection replaces the recorded
 * error.
 */
#include "archive/sqlite.h"

namespace velmora::archive {

Error sqlite_error(sqlite3* db, int code) {
  if (db == nullptr) return Error::sqlite(code, sqlite3_errstr(code));
  // Some failures (an online copy's step, for one) are not recorded on the connection; then the
  // connection says "not an error" and only the returned code tells a full disk from the rest.
  const int recorded = sqlite3_extended_errcode(db);
  // Only the low byte is compared, because extended codes keep the basic code there: 266, a failed
  // read, gives 10, the general I/O error. With code 13 and nothing recorded, 0 differs from 13
  // and the returned code is used.
  if ((recorded & 0xff) != (code & 0xff) && code != SQLITE_OK) return Error::sqlite(code, sqlite3_errstr(code));
  return Error::sqlite(recorded, sqlite3_errmsg(db));
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection connection;
  // Taken over before rc is checked: a failed open usually still yields a handle, which holds the
  // message and has to be closed.
  connection.db_.reset(raw);
  if (rc != SQLITE_OK) return sqlite_error(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  return connection;
}

Status Connection::exec(const std::string& sql) const {
  // Runs every statement in the text and stops at the first failure. Earlier ones stay in effect
  // unless the caller opened a transaction.
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_.get(), rc);
  return {};
}

Status Connection::close() {
  if (!db_) return {};
  sqlite3* raw = db_.release();
  // With statements still open this returns SQLITE_BUSY and the handle stays valid, so the error
  // can be read before close_v2 takes over.
  const int rc = sqlite3_close(raw);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(raw, rc);
    sqlite3_close_v2(raw);  // statements still open: let the library finish the close later
    return error;
  }
  return {};
}

Result<Statement> Statement::prepare(const Connection& db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // Compiles the first statement only; text after it is ignored.
  const int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return sqlite_error(db.get(), rc);
  }
  return Statement(db.get(), raw);
}

Status Statement::check(int rc) const {
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return {};
}

Status Statement::bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_.get(), index, value)); }
Status Statement::bind(int index, double value) { return check(sqlite3_bind_double(stmt_.get(), index, value)); }
Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end after the call. A view with a
  // null data pointer binds NULL, not an empty text.
  return check(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind_blob(int index, std::string_view bytes) {
  return check(sqlite3_bind_blob64(stmt_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}
Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_.get(), index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, rc);
}

Status Statement::run() {
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool row, step());
    if (!row) return {};
  }
}

// sqlite3_reset repeats the error of a failed last step, so a failure here may be an old one.
// Bindings return to NULL.
Status Statement::reset() {
  sqlite3_clear_bindings(stmt_.get());
  return check(sqlite3_reset(stmt_.get()));
}

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_.get(), column); }
std::string Statement::column_text(int column) const {
  // The text must be fetched before its byte count, since fetching may convert the value. NULL
  // comes back as an empty string; column_is_null tells them apart.
  const auto* text = sqlite3_column_text(stmt_.get(), column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}
std::string Statement::column_blob(int column) const {
  const void* blob = sqlite3_column_blob(stmt_.get(), column);
  if (blob == nullptr) return {};
  return std::string(static_cast<const char*>(blob), static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}
bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_.get(), column); }

Result<Transaction> Transaction::begin(const Connection& db, bool immediate) {
  VL_RETURN_IF_ERROR(db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(db.get());
}

Transaction::~Transaction() {
  // SQLite ends the transaction itself after some errors, and autocommit is then on again, so
  // there is nothing left to roll back.
  if (db_ != nullptr && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  // Cleared only after success; a failed commit leaves the rollback to the destructor.
  db_ = nullptr;
  return {};
}

Result<std::optional<std::int64_t>> query_int(const Connection& db, std::string_view sql) {
  VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
  // No row and a NULL value both give an empty optional.
  if (!row || stmt.column_is_null(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt.column_int(0));
}

Result<std::optional<std::string>> query_text(const Connection& db, std::string_view sql) {
  VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row || stmt.column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

}  // namespace velmora::archive
