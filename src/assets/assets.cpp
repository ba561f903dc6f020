// Asset metadata as JSON, the content digest, and the walk that collects the images a document
// refers to.
#include "assets/assets.h"

#include <limits>
#include <vector>

#include "core/sha256.h"

namespace velmora::assets {
namespace {

// A JSON integer that is not negative (the reader types positive integers as unsigned).
std::optional<std::uint64_t> unsigned_integer(const Json& value) {
  // Values above the int64 range, such as 9223372036854775808, are taken here as unsigned, so the
  // signed read on the next line is never asked to hold them.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A Json built in code from a plain int is typed signed even when positive, so 640 may arrive
  // here. The test against zero comes before the cast, since -1 would otherwise become
  // 18446744073709551615.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  // Floating-point numbers end here too, even whole ones such as 3.0.
  return std::nullopt;
}

// Returns a borrowed pointer into `object`, or null both for an absent key and for a value that is
// not an object. Callers can therefore look up any value without testing its shape first, but must
// not change or drop the document while they hold the result.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Rich text: every "managedImage" node's attrs.assetId, through `content` arrays and into the
// content of anchor snapshots. Iterative, so a deep tree that never passed validation cannot
// exhaust the stack.
void collect_rich_text(const Json& root, std::set<std::string>& hashes) {
  // Holds pointers into `root`, not copies. The last child pushed is visited first, which does not
  // matter because the results go into a set.
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (!node->is_object()) continue;
    const Json* type = member(*node, "type");
    const Json* attrs = member(*node, "attrs");
    if (type != nullptr && type->is_string() && *type == "managedImage" && attrs != nullptr) {
      const Json* id = member(*attrs, "assetId");
      if (id != nullptr && id->is_string()) hashes.insert(id->get<std::string>());
    }
    if (const Json* content = member(*node, "content"); content != nullptr && content->is_array()) {
      for (const Json& child : *content) pending.push_back(&child);
    }
    // The snapshot is looked up on any node with `attrs`, whatever its type. A null snapshot is
    // not an object, so `member` gives null and nothing is pushed.
    if (attrs != nullptr) {
      const Json* snapshot = member(*attrs, "snapshot");
      const Json* content = snapshot != nullptr ? member(*snapshot, "content") : nullptr;
      if (content != nullptr && content->is_array()) {
        for (const Json& child : *content) pending.push_back(&child);
      } else if (content != nullptr) {
        // A scalar pushed here is dropped by the is_object test when it is popped.
        pending.push_back(content);  // the usual form: a whole "doc" node
      }
    }
  }
}

// Serves both the top-level document and the nested lessons. The three sources are independent: a
// missing or misshapen one is skipped and the others are still read. Note that `blocks` must be an
// array while `bubbles` must be an object.
void collect_lesson(const Json& lesson, std::set<std::string>& hashes) {
  if (const Json* images = member(lesson, "images"); images != nullptr && images->is_array()) {
    for (const Json& image : *images) {
      const Json* id = member(image, "assetId");
      if (id != nullptr && id->is_string()) hashes.insert(id->get<std::string>());
    }
  }
  if (const Json* blocks = member(lesson, "blocks"); blocks != nullptr && blocks->is_array()) {
    for (const Json& block : *blocks) {
      if (const Json* content = member(block, "content")) collect_rich_text(*content, hashes);
    }
  }
  if (const Json* bubbles = member(lesson, "bubbles"); bubbles != nullptr && bubbles->is_object()) {
    for (const auto& [key, bubble] : bubbles->items()) {
      if (const Json* content = member(bubble, "content")) collect_rich_text(*content, hashes);
    }
  }
}

}  // namespace

Json AssetMeta::to_json() const {
  return Json{{"id", id}, {"mime", mime}, {"width", width}, {"height", height}, {"byteLength", byte_length}};
}

Result<AssetMeta> AssetMeta::from_json(const Json& value) {
  const Error invalid = Error::message("Metadati immagine non validi");
  const Json* id = member(value, "id");
  const Json* mime = member(value, "mime");
  const Json* width = member(value, "width");
  const Json* height = member(value, "height");
  const Json* byte_length = member(value, "byteLength");
  // The three numbers are only tested for presence here; unsigned_integer settles their type
  // below.
  if (id == nullptr || !id->is_string() || mime == nullptr || !mime->is_string() || width == nullptr ||
      height == nullptr || byte_length == nullptr) {
    return invalid;
  }
  const auto w = unsigned_integer(*width);
  const auto h = unsigned_integer(*height);
  const auto length = unsigned_integer(*byte_length);
  constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
  // The range test must precede the narrowing casts: a width of 4294967296 would otherwise become
  // 0. Zero itself passes, and the byte length needs no bound because its field has 64 bits.
  if (!w || !h || !length || *w > kMax32 || *h > kMax32) return invalid;
  AssetMeta meta;
  meta.id = id->get<std::string>();
  meta.mime = mime->get<std::string>();
  meta.width = static_cast<std::uint32_t>(*w);
  meta.height = static_cast<std::uint32_t>(*h);
  meta.byte_length = *length;
  return meta;
}

std::string digest(std::string_view bytes) { return sha256_hex(bytes); }

std::set<std::string> asset_refs(const Json& document) {
  std::set<std::string> hashes;
  // The document itself has the shape of a lesson, so its own images are collected before those
  // under `navigation`.
  collect_lesson(document, hashes);
  const Json* navigation = member(document, "navigation");
  const Json* documents = navigation != nullptr ? member(*navigation, "documents") : nullptr;
  if (documents != nullptr && documents->is_object()) {
    // Only this one level is followed; a `navigation` member inside a nested lesson is not read. A
    // hash used by several lessons is kept once.
    for (const auto& [id, lesson] : documents->items()) collect_lesson(lesson, hashes);
  }
  return hashes;
}

}  // namespace velmora::assets
