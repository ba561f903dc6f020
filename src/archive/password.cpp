/*
 * Checks, stores and wipes archive passwords, keys database connections with them, and tells plain
 * from encrypted files by header and size. Text passes check_password_text() on its way into a
 * Password, whose bytes configure() hands to the cipher library before anything reads the
 * database. After keying come the cipher settings, the check that the cipher is active, and a
 * first read that tests the key. encrypted() needs neither a password nor a connection.
 */
#include "archive/password.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive/files.h"
#include "fs/env.h"

namespace velmora::archive {
namespace {

constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::int64_t kPageSize = 4096;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// x'…' with 64, 96 or 160 hex digits: the library would take it as a raw key, not a password.
bool raw_key_syntax(std::string_view text) {
  // The prefix, the two apostrophes and the digits: 64 + 3 = 67, 96 + 3 = 99, 160 + 3 = 163. Once
  // the size matches, the fixed indexes below are in range.
  if (text.size() != 67 && text.size() != 99 && text.size() != 163) return false;
  if ((text[0] != 'x' && text[0] != 'X') || text[1] != '\'' || text.back() != '\'') return false;
  for (std::size_t i = 2; i + 1 < text.size(); ++i) {
    if (!is_hex_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

Status check_password_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxPasswordBytes || text.find('\0') != std::string_view::npos) {
    return Error::message("La password deve contenere da 1 a 1024 byte e nessun carattere nullo");
  }
  if (raw_key_syntax(text)) return Error::message("Usa una password, non la sintassi SQLCipher per chiavi esadecimali");
  return {};
}

Result<std::shared_ptr<const Password>> Password::make(std::string_view text) {
  VL_RETURN_IF_ERROR(check_password_text(text));
  auto data = std::make_unique<char[]>(text.size());
  std::memcpy(data.get(), text.data(), text.size());
  return std::shared_ptr<const Password>(std::make_shared<Password>(Key{}, std::move(data), text.size()));
}

Result<std::shared_ptr<const Password>> Password::take(std::string& text) {
  auto result = make(text);
  // Runs after make() has copied the text and before clear(), which sets the size to 0 and would
  // leave nothing to overwrite.
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  return result;
}

Password::~Password() {
  // A plain memset just before the memory is freed may be optimized away; OPENSSL_cleanse is not.
  if (data_) OPENSSL_cleanse(data_.get(), size_);
}

namespace crypto {

Status configure(const Connection& db, const Password* password) {
  if (password == nullptr) return db.exec("PRAGMA temp_store=MEMORY;");
  const std::string_view key = password->bytes();
  if (sqlite3_key(db.get(), key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    return Error::message("Inizializzazione cifratura fallita");
  }
  VL_RETURN_IF_ERROR(db.exec(
      "PRAGMA cipher_compatibility=4; PRAGMA cipher_memory_security=ON; PRAGMA cipher_log_level=NONE; "
      "PRAGMA temp_store=MEMORY;"));
  VL_ASSIGN_OR_RETURN(const auto version, query_text(db, "PRAGMA cipher_version"));
  if (!version || *version != kCipherVersion) return Error::message("Versione SQLCipher inattesa");
  VL_ASSIGN_OR_RETURN(const auto status, query_text(db, "PRAGMA cipher_status"));
  if (!status || *status != "1") return Error::message("Connessione priva di cifratura: operazione rifiutata");
  // The first read decrypts page 1: this is where a wrong key or a foreign file shows, as a page
  // that does not decrypt. Any other failure (a busy file, a hot journal, an I/O error) says
  // nothing about the password and keeps its own code.
  if (auto first = query_int(db, "SELECT count(*) FROM sqlite_schema"); !first.ok()) {
    // The low byte is the primary result code, so extended forms of the code match too.
    if (first.error().is_sqlite() && (first.error().code() & 0xff) == SQLITE_NOTADB) {
      return Error::message("Password non valida oppure archivio cifrato danneggiato/incompatibile");
    }
    return std::move(first).error();
  }
  return db.exec("PRAGMA temp_store=MEMORY;");
}

Result<bool> encrypted(const std::string& path) {
  VL_RETURN_IF_ERROR(regular(path));
  fs::Env& env = fs::env();
  auto file = env.open(path, O_RDONLY | O_NOFOLLOW);
  if (!file.ok()) return fs::io_error(file.error().code(), "open", path);
  char header[16];
  std::size_t have = 0;
  // A read may return fewer bytes than asked for, so it repeats until 16 are in; 0 means the file
  // ended early.
  while (have < sizeof header) {
    const auto n = env.read(file->get(), std::span<char>(header + have, sizeof header - have));
    if (!n.ok()) return fs::io_error(n.error().code(), "read", path);
    if (*n == 0) return Error::io(EIO, "read " + path + ": file shorter than the 16-byte header");
    have += *n;
  }
  if (std::memcmp(header, "SQLite format 3", 16) == 0) return false;  // the literal's own NUL is the 16th byte
  const auto info = env.fstat(file->get());
  if (!info.ok()) return fs::io_error(info.error().code(), "stat", path);
  // 4096 and 8192 bytes pass, 5000 does not (904 left over). True only means that the shape fits;
  // whether the pages decrypt shows in configure().
  if (info->size >= kPageSize && info->size % kPageSize == 0) return true;
  return Error::message("Formato archivio non valido o danneggiato");
}

}  // namespace crypto
}  // namespace velmora::archive
