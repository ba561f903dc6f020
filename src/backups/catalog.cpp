/*
 * Turns the backup catalog into JSON text and back. serialize builds the text bottom-up from one
 * small writer per type, and parse_catalog walks the parsed text down through a matching reader
 * per type. A failed shape or type check throws Unreadable, which the public functions turn into
 * an error result, so callers get either a complete catalog or none. Writers and readers share no
 * table of member names, so a member added, renamed or dropped on one side must change on the
 * other too.
 */
#include "backups/catalog.h"

#include <initializer_list>
#include <limits>

#include "archive/files.h"

namespace velmora::backups {
namespace {

using Ordered = nlohmann::ordered_json;

// Given for text that does not parse, and for a missing, extra or wrongly typed member anywhere in
// the tree.
constexpr std::string_view kUnreadable = "Registro backup non leggibile: nessun file viene eliminato";
// Given when the version is an integer other than 1, whatever the rest looks like.
constexpr std::string_view kUnsupported = "Versione registro backup non supportata";
// Given when shape and types are right but an id or a retention value breaks its rule.
constexpr std::string_view kInvalid = "Registro backup non valido: file conservati";

// --- Writing -----------------------------------------------------------------------------------

Ordered identity_json(const std::optional<Identity>& id) {
  // An absent identity becomes a JSON null, not a missing member, because the reader requires
  // every name to be present.
  if (!id) return nullptr;
  Ordered out = Ordered::object();
  out["device"] = id->device;
  out["inode"] = id->inode;
  out["created_ns"] = id->created_ns ? Ordered(*id->created_ns) : Ordered(nullptr);
  return out;
}

// Both branches are wrapped in Ordered so that the conditional has one type; an empty optional
// becomes null, which nullable reads back as empty.
template <class T>
Ordered optional_json(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

// The frequency is stored by name, not by enumerator value, so reordering the enum leaves stored
// catalogs readable.
Ordered settings_json(const Settings& settings) {
  Ordered out = Ordered::object();
  out["frequency"] = std::string(frequency_name(settings.frequency));
  out["retention"] = settings.retention;
  out["cleanup"] = settings.cleanup;
  return out;
}

// Member names must match the lists in read_receipt letter by letter, including the stamp's
// "modified_ns" beside camel-case names such as "createdAt".
Ordered receipt_json(const Receipt& receipt) {
  Ordered stamp = Ordered::object();
  stamp["identity"] = identity_json(receipt.stamp.identity);
  stamp["size"] = receipt.stamp.size;
  stamp["modified_ns"] = receipt.stamp.modified_ns;

  Ordered out = Ordered::object();
  out["id"] = receipt.id;
  out["path"] = receipt.path;
  out["parentIdentity"] = identity_json(receipt.parent_identity);
  out["createdAt"] = receipt.created_at;
  out["verifiedAt"] = receipt.verified_at;
  out["bytes"] = receipt.bytes;
  out["encrypted"] = receipt.encrypted;
  out["digest"] = receipt.digest;
  out["stamp"] = std::move(stamp);
  return out;
}

// Writes all fourteen members whatever the origin holds, since read_origin refuses an object with
// one fewer. Those without a value are written as null.
Ordered origin_json(const Origin& origin) {
  Ordered out = Ordered::object();
  out["id"] = origin.id;
  out["source"] = origin.source;
  out["sourceIdentity"] = identity_json(origin.source_identity);
  out["archiveId"] = origin.archive_id;
  out["protection"] = origin.protection;
  out["settings"] = settings_json(origin.settings);
  if (origin.destination) {
    Ordered destination = Ordered::object();
    destination["base"] = origin.destination->base;
    destination["identity"] = identity_json(origin.destination->identity);
    out["destination"] = std::move(destination);
  } else {
    out["destination"] = nullptr;
  }
  // Starts as an explicit array so that an origin without receipts is written as [], not null;
  // read_origin accepts only an array here.
  Ordered receipts = Ordered::array();
  for (const Receipt& receipt : origin.receipts) receipts.push_back(receipt_json(receipt));
  out["receipts"] = std::move(receipts);
  out["lastSuccess"] = optional_json(origin.last_success);
  out["lastAttempt"] = optional_json(origin.last_attempt);
  out["lastError"] = optional_json(origin.last_error);
  out["pending"] = optional_json(origin.pending);
  out["cleanupWarning"] = optional_json(origin.cleanup_warning);
  out["protectedHistory"] = origin.protected_history;
  return out;
}

// --- Reading -----------------------------------------------------------------------------------

// Thrown inside the reader only; parse_catalog turns it into the unreadable message.
struct Unreadable {};

// An object with exactly these members.
const Json& object_with(const Json& value, std::initializer_list<std::string_view> keys) {
  // The listed names are distinct, so an equal count plus the presence of each leaves no room for
  // an extra one. For {"base", "identity"}, an object with a third member fails on size, and
  // {"base", "x"} passes on size but fails on "identity".
  if (!value.is_object() || value.size() != keys.size()) throw Unreadable{};
  for (std::string_view key : keys) {
    if (!value.contains(std::string(key))) throw Unreadable{};
  }
  return value;
}

// Call only with a name that object_with has just checked: for a missing key at() throws the JSON
// library's own exception, which the handlers for Unreadable do not catch.
const Json& member(const Json& object, const char* key) { return object.at(key); }

std::string text(const Json& value) {
  if (!value.is_string()) throw Unreadable{};
  return value.get<std::string>();
}

// The JSON parser stores a number without a minus sign as unsigned, so ordinary positive values
// arrive through the first branch and negative ones through the second. 9223372036854775807 is
// accepted, while 9223372036854775808 is refused instead of wrapping to a negative number.
// Fractions are refused as well.
std::int64_t integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Unreadable{};
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (!value.is_number_integer()) throw Unreadable{};
  return value.get<std::int64_t>();
}

// For sizes and file system numbers, which may use the full 64-bit range; -1 and 5.0 are both
// refused rather than converted.
std::uint64_t unsigned_integer(const Json& value) {
  if (!value.is_number_unsigned()) throw Unreadable{};
  return value.get<std::uint64_t>();
}

bool boolean(const Json& value) {
  if (!value.is_boolean()) throw Unreadable{};
  return value.get<bool>();
}

// The optional's type follows from what the reader returns, so the same helper serves numbers,
// strings and whole objects. Only an explicit null gives an empty result; an absent member was
// already refused by object_with, and a value of the wrong type still throws from the reader.
template <class F>
auto nullable(const Json& value, F read) -> std::optional<decltype(read(value))> {
  if (value.is_null()) return std::nullopt;
  return read(value);
}

Identity read_identity(const Json& value) {
  const Json& object = object_with(value, {"device", "inode", "created_ns"});
  Identity id;
  id.device = unsigned_integer(member(object, "device"));
  id.inode = unsigned_integer(member(object, "inode"));
  id.created_ns = nullable(member(object, "created_ns"), integer);
  return id;
}

Settings read_settings(const Json& value) {
  const Json& object = object_with(value, {"frequency", "retention", "cleanup"});
  const auto frequency = parse_frequency(text(member(object, "frequency")));
  // An unknown name is refused instead of falling back to a default, so a misspelt frequency
  // cannot silently change the schedule.
  if (!frequency) throw Unreadable{};
  Settings settings;
  settings.frequency = *frequency;
  settings.retention = integer(member(object, "retention"));
  settings.cleanup = boolean(member(object, "cleanup"));
  return settings;
}

Receipt read_receipt(const Json& value) {
  const Json& object = object_with(
      value, {"id", "path", "parentIdentity", "createdAt", "verifiedAt", "bytes", "encrypted", "digest", "stamp"});
  Receipt receipt;
  receipt.id = text(member(object, "id"));
  receipt.path = text(member(object, "path"));
  receipt.parent_identity = nullable(member(object, "parentIdentity"), read_identity);
  receipt.created_at = integer(member(object, "createdAt"));
  receipt.verified_at = integer(member(object, "verifiedAt"));
  receipt.bytes = unsigned_integer(member(object, "bytes"));
  receipt.encrypted = boolean(member(object, "encrypted"));
  receipt.digest = text(member(object, "digest"));
  // The nested object gets its own exact check, as the one above only proves that "stamp" is
  // present.
  const Json& stamp = object_with(member(object, "stamp"), {"identity", "size", "modified_ns"});
  receipt.stamp.identity = nullable(member(stamp, "identity"), read_identity);
  receipt.stamp.size = unsigned_integer(member(stamp, "size"));
  receipt.stamp.modified_ns = integer(member(stamp, "modified_ns"));
  return receipt;
}

Destination read_destination(const Json& value) {
  const Json& object = object_with(value, {"base", "identity"});
  return Destination{text(member(object, "base")), nullable(member(object, "identity"), read_identity)};
}

Origin read_origin(const Json& value) {
  const Json& object =
      object_with(value, {"id", "source", "sourceIdentity", "archiveId", "protection", "settings", "destination",
                          "receipts", "lastSuccess", "lastAttempt", "lastError", "pending", "cleanupWarning",
                          "protectedHistory"});
  Origin origin;
  origin.id = text(member(object, "id"));
  origin.source = text(member(object, "source"));
  origin.source_identity = nullable(member(object, "sourceIdentity"), read_identity);
  origin.archive_id = text(member(object, "archiveId"));
  origin.protection = text(member(object, "protection"));
  origin.settings = read_settings(member(object, "settings"));
  origin.destination = nullable(member(object, "destination"), read_destination);
  const Json& receipts = member(object, "receipts");
  // Iterating another kind of value would not fail by itself: a null yields no elements and would
  // pass for an empty list.
  if (!receipts.is_array()) throw Unreadable{};
  for (const Json& receipt : receipts) origin.receipts.push_back(read_receipt(receipt));
  origin.last_success = nullable(member(object, "lastSuccess"), integer);
  origin.last_attempt = nullable(member(object, "lastAttempt"), integer);
  origin.last_error = nullable(member(object, "lastError"), text);
  origin.pending = nullable(member(object, "pending"), text);
  origin.cleanup_warning = nullable(member(object, "cleanupWarning"), text);
  origin.protected_history = boolean(member(object, "protectedHistory"));
  return origin;
}

}  // namespace

Result<Identity> identity(const std::string& path) {
  // The qualified name selects the archive layer's function; its three values are copied into the
  // catalog's own type.
  VL_ASSIGN_OR_RETURN(const archive::FileIdentity file, archive::identity(path));
  return Identity{file.device, file.inode, file.created_ns};
}

std::string_view frequency_name(Frequency frequency) {
  switch (frequency) {
    case Frequency::kDaily:
      return "daily";
    case Frequency::kWeekly:
      return "weekly";
    case Frequency::kOff:
      return "off";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it is then named
  // as off.
  return "off";
}

std::optional<Frequency> parse_frequency(std::string_view name) {
  if (name == "daily") return Frequency::kDaily;
  if (name == "weekly") return Frequency::kWeekly;
  if (name == "off") return Frequency::kOff;
  return std::nullopt;
}

Json Settings::to_json() const {
  Json out = Json::object();
  out["frequency"] = std::string(frequency_name(frequency));
  out["retention"] = retention;
  out["cleanup"] = cleanup;
  return out;
}

// Uses the catalog's own reader, so the same exact members are required here. The bounds on
// retention are not part of that reader; parse_catalog applies them to stored origins.
Result<Settings> Settings::from_json(const Json& value) {
  try {
    return read_settings(value);
  } catch (const Unreadable&) {
    return Error::message("Impostazioni backup non valide");
  }
}

// Accepts 1 to 127 bytes of ASCII digits and hyphens: "17-204" passes, while "a1", "1.2" and "1/2"
// fail. An id therefore cannot contain a path separator or a dot.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 127) return false;
  for (const char c : id) {
    if (!(c == '-' || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Result<std::string> serialize(const Catalog& catalog) {
  Ordered out = Ordered::object();
  out["version"] = catalog.version;
  out["installation"] = catalog.installation;
  Ordered origins = Ordered::array();
  for (const Origin& origin : catalog.origins) origins.push_back(origin_json(origin));
  out["origins"] = std::move(origins);
  // dump throws when a string is not valid UTF-8, which a path taken from the file system can be;
  // the exception becomes an error result here.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error::message(std::string("Registro backup non scrivibile: ") + e.what());
  }
}

Result<Catalog> parse_catalog(std::string_view text_bytes) {
  const Result<Json> parsed = parse_json(text_bytes, DuplicateKeys::kRefuse);
  if (!parsed.ok()) return Error::message(std::string(kUnreadable));
  const Json& value = *parsed;
  // A later format may differ in shape; its version says so before its shape is judged.
  if (value.is_object() && value.contains("version") && value["version"].is_number_integer() &&
      !(value["version"].is_number_unsigned() && value["version"].get<std::uint64_t>() == 1)) {
    // Version 2 or -1 ends here even if its members are unknown. A version of "2" or 1.5 is not an
    // integer, so it goes on to the shape check and is reported as unreadable.
    return Error::message(std::string(kUnsupported));
  }
  Catalog catalog;
  try {
    const Json& object = object_with(value, {"version", "installation", "origins"});
    catalog.version = integer(member(object, "version"));
    catalog.installation = text(member(object, "installation"));
    const Json& origins = member(object, "origins");
    if (!origins.is_array()) throw Unreadable{};
    for (const Json& origin : origins) catalog.origins.push_back(read_origin(origin));
  } catch (const Unreadable&) {
    return Error::message(std::string(kUnreadable));
  }
  if (catalog.version != 1) return Error::message(std::string(kUnsupported));

  // One bad id or retention value refuses the whole catalog; no origin is dropped or corrected, so
  // a caller never works from a partial list. Both retention bounds are themselves allowed.
  bool valid = valid_id(catalog.installation);
  for (const Origin& origin : catalog.origins) {
    valid = valid && valid_id(origin.id) && origin.settings.retention >= kMinRetention &&
            origin.settings.retention <= kMaxRetention;
    for (const Receipt& receipt : origin.receipts) valid = valid && valid_id(receipt.id);
  }
  if (!valid) return Error::message(std::string(kInvalid));
  return catalog;
}

}  // namespace velmora::backups
