// Thin RAII layer over the SQLCipher C interface: a connection, prepared statements with bound
// parameters, and a transaction guard that rolls back unless committed. Every failure becomes
// Error::sqlite with the extended result code and the library's message.
//
// Thread rules: a Connection and its Statements belong to one thread at a time (connections are
// opened in no-mutex mode); the backend lock serialises all users.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmora::archive {

// Error::sqlite from the connection's last error (or `code` when no connection).
Error sqlite_error(sqlite3* db, int code);

class Connection {
 public:
  Connection() = default;
  // `flags` as for sqlite3_open_v2; the result owns the handle even when opening failed halfway.
  static Result<Connection> open(const std::string& path, int flags);

  sqlite3* get() const { return db_.get(); }
  bool valid() const { return db_ != nullptr; }

  // Runs one or more statements without parameters (schema batches, pragmas).
  Status exec(const std::string& sql) const;
  // Closes now and reports the close result (the destructor closes silently).
  Status close();

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

class Statement {
 public:
  static Result<Statement> prepare(const Connection& db, std::string_view sql);

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...). Text and blobs are copied.
  Status bind(int index, std::int64_t value);
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind_blob(int index, std::string_view bytes);
  Status bind_null(int index);

  // true when a row is ready, false when done.
  Result<bool> step();
  // Steps to completion, expecting no rows to be needed.
  Status run();
  Status reset();

  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;  // NULL reads as ""
  std::string column_blob(int column) const;
  bool column_is_null(int column) const;
  int column_type(int column) const;

  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check(int rc) const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// BEGIN (or BEGIN IMMEDIATE) on construction through begin(); ROLLBACK on destruction unless
// commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(const Connection& db, bool immediate = false);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Convenience for single-value queries: the first column of the first row, or nullopt.
Result<std::optional<std::int64_t>> query_int(const Connection& db, std::string_view sql);
Result<std::optional<std::string>> query_text(const Connection& db, std::string_view sql);

}  // namespace velmora::archive
