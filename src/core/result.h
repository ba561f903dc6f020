// Result and Error: how failures travel in Velmora Notes.
//
// Nothing throws across a module boundary. An operation returns Result<T>, which holds either
// a value or an Error. An Error keeps its kind (a database result code, an operating-system
// error number, or a plain message) so that the command surface can classify it later, and a
// human-readable text that is shown to the user as it stands.
//
// Thread rules: Result and Error are plain values; share them like any other value.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

enum class ErrorKind {
  kMessage,  // a finished text, usually one of the design's Italian messages
  kSqlite,   // a database failure: code() is the SQLite (extended) result code
  kIo,       // an operating-system failure: code() is the errno value
};

class Error {
 public:
  static Error message(std::string text) { return Error(ErrorKind::kMessage, 0, std::move(text)); }
  static Error sqlite(int result_code, std::string text) {
    return Error(ErrorKind::kSqlite, result_code, std::move(text));
  }
  // `errno_value` is the system error; `text` already names the operation and the system text.
  static Error io(int errno_value, std::string text) {
    return Error(ErrorKind::kIo, errno_value, std::move(text));
  }

  ErrorKind kind() const { return kind_; }
  bool is_message() const { return kind_ == ErrorKind::kMessage; }
  bool is_sqlite() const { return kind_ == ErrorKind::kSqlite; }
  bool is_io() const { return kind_ == ErrorKind::kIo; }
  // The SQLite result code or errno; 0 for a plain message.
  int code() const { return code_; }
  const std::string& text() const { return text_; }

  // A copy with the same kind and code and `prefix` put before the text.
  Error with_prefix(const std::string& prefix) const { return Error(kind_, code_, prefix + text_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorKind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}

  ErrorKind kind_;
  int code_;
  std::string text_;
};

// A value of T or an Error. Result<void> (alias Status) carries success or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(failed_);
    return error_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_ = Error::message({});
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace velmora

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define VL_RETURN_IF_ERROR(expr)                   \
  do {                                             \
    auto vl_status_ = (expr);                      \
    if (!vl_status_.ok()) return std::move(vl_status_).error(); \
  } while (0)

#define VL_CONCAT_INNER_(a, b) a##b
#define VL_CONCAT_(a, b) VL_CONCAT_INNER_(a, b)

// `VL_ASSIGN_OR_RETURN(auto x, f());` declares x from the value of f() or returns its error.
#define VL_ASSIGN_OR_RETURN(lhs, expr) VL_ASSIGN_OR_RETURN_IMPL_(VL_CONCAT_(vl_result_, __LINE__), lhs, expr)
#define VL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
