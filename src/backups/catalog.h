// The backup catalog: what the service remembers about every archive history it keeps, and the
// one text form of it stored in "backup-state-v1.json".
//
// The file is one compact JSON object whose members stand in a fixed order. Reading is strict:
// a member that is missing, of the wrong type, repeated or unknown makes the whole text
// unreadable, because a catalog this program does not fully understand must never be rewritten
// (a rewrite would silently drop what it did not understand).
//
// Thread rules: plain values and pure functions; the service mutex guards the live catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::backups {

inline constexpr std::string_view kCatalogName = "backup-state-v1.json";
inline constexpr std::string_view kLockName = "backup-state-v1.lock";
inline constexpr std::string_view kDefaultFolderName = "backups";
// Largest catalog file that is read or written.
inline constexpr std::size_t kMaxCatalogBytes = 16'777'216;

// Physical identity of a file or folder. Equal when all three agree; two absent creation times
// agree, an absent and a present one do not.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::int64_t> created_ns;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity of `path` itself; a symbolic link gives "Collegamento simbolico non consentito".
Result<Identity> identity(const std::string& path);

// A copy file's metadata when it was recorded.
struct Stamp {
  std::optional<Identity> identity;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// One recorded copy of an archive.
struct Receipt {
  std::string id;                          // the copy folder's name
  std::string path;                        // absolute path of the copy file
  std::optional<Identity> parent_identity; // the copy folder when the copy was made
  std::int64_t created_at = 0;             // start of the run, ms since the epoch
  std::int64_t verified_at = 0;            // last successful check, ms since the epoch
  std::uint64_t bytes = 0;                 // size of the copy file
  bool encrypted = false;
  std::string digest;                      // lower-case hex SHA-256 of the copy file
  Stamp stamp;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

enum class Frequency { kDaily, kWeekly, kOff };

// "daily", "weekly", "off".
std::string_view frequency_name(Frequency frequency);
std::optional<Frequency> parse_frequency(std::string_view name);

inline constexpr int kMinRetention = 1;
inline constexpr int kMaxRetention = 1000;

// An origin's schedule and retention. New origins start daily, 10 copies, cleanup off.
struct Settings {
  Frequency frequency = Frequency::kDaily;
  std::int64_t retention = 10;  // copies to keep, 1 to 1000
  bool cleanup = false;         // delete managed copies beyond the retention

  // {"frequency","retention","cleanup"}
  Json to_json() const;
  // The three members, each present and of its type (the range of `retention` is the caller's
  // check); anything else gives "Impostazioni backup non valide".
  static Result<Settings> from_json(const Json& value);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A chosen backup folder: its canonical path and its identity when chosen.
struct Destination {
  std::string base;
  std::optional<Identity> identity;

  friend bool operator==(const Destination&, const Destination&) = default;
};

// The record of one archive history.
struct Origin {
  std::string id;
  std::string source;                       // path of the archive file
  std::optional<Identity> source_identity;  // that file when the origin was created
  std::string archive_id;                   // the identity stored inside the archive
  std::string protection;                   // "plain", or SHA-256 of the file's first 16 bytes
  Settings settings;
  std::optional<Destination> destination;   // absent: the default folder
  std::vector<Receipt> receipts;            // oldest first
  std::optional<std::int64_t> last_success;
  std::optional<std::int64_t> last_attempt;
  std::optional<std::string> last_error;
  std::optional<std::string> pending;       // copy being written by a run in progress
  std::optional<std::string> cleanup_warning;
  bool protected_history = false;           // predates a password conversion: never cleaned up

  friend bool operator==(const Origin&, const Origin&) = default;
};

struct Catalog {
  std::int64_t version = 1;
  std::string installation;
  std::vector<Origin> origins;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// Origin, receipt and installation ids: 1 to 127 characters, digits and "-" only.
bool valid_id(std::string_view id);

// The file text: compact, members in their fixed order. Fails only for text that is not UTF-8.
Result<std::string> serialize(const Catalog& catalog);

// Reads a catalog file's text. Errors, in the order they are decided:
//   not JSON, or not the catalog's shape   "Registro backup non leggibile: nessun file viene eliminato"
//   `version` other than 1                 "Versione registro backup non supportata"
//   a bad id or a retention out of range   "Registro backup non valido: file conservati"
Result<Catalog> parse_catalog(std::string_view text);

}  // namespace velmora::backups
