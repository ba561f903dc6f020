// Archive passwords and the cipher settings of every keyed connection.
//
// A Password holds the secret bytes in one heap buffer that is overwritten with zeros when the
// object goes away (also when construction is refused), and it never hands out a std::string
// copy: callers read it through bytes() only. The bytes go to the library's keying call
// unchanged; key derivation, salt and page encryption are the library's own (version-4
// compatibility settings). Nothing derived from the password is stored.
//
// Thread rules: a Password is immutable after construction and shared by reference counting
// between the session and the open archive; the last holder's drop wipes it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "archive/sqlite.h"
#include "core/result.h"

namespace velmora::archive {

class Password {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Copies `text` into a wiped buffer after the rules: 1 to 1024 bytes, no zero byte
  // ("La password deve contenere da 1 a 1024 byte e nessun carattere nullo"), then not the
  // library's raw-key syntax ("Usa una password, non la sintassi SQLCipher per chiavi esadecimali").
  static Result<std::shared_ptr<const Password>> make(std::string_view text);
  // As make(), and overwrites `text` with zeros and empties it in every case, so the caller's
  // copy of the secret does not outlive the call.
  static Result<std::shared_ptr<const Password>> take(std::string& text);

  // Reserved for make(): Key is private.
  Password(Key, std::unique_ptr<char[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password();

  std::string_view bytes() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

using SharedPassword = std::shared_ptr<const Password>;

// The password rules alone, without keeping the text.
Status check_password_text(std::string_view text);

namespace crypto {

// What `PRAGMA cipher_version` answers for the library this program is built with; it changes
// together with the library.
inline constexpr std::string_view kCipherVersion = "4.14.0 community";

// Applies the plain settings, or keys the connection and applies and checks the cipher settings.
// A wrong password, a damaged encrypted file or a plain file offered with a password (a first
// page that does not decrypt) all fail with "Password non valida oppure archivio cifrato
// danneggiato/incompatibile"; any other failure of the first read keeps its database error.
Status configure(const Connection& db, const Password* password);

// The header test of a file offered as an archive: false for a plain SQLite file, true for a
// file of whole 4096-byte pages without a readable header, else "Formato archivio non valido o
// danneggiato". A file shorter than the 16-byte header is an I/O error.
Result<bool> encrypted(const std::string& path);

}  // namespace crypto
}  // namespace velmora::archive
