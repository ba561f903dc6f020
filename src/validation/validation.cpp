/*
 * Decides whether a JSON text is an acceptable notebook and reports the first broken rule as a
 * user-facing error. validate() checks size and syntax, then document() takes the parsed value
 * through blocks, bubbles, canvas, assets and images, each handing its rich text to doc(), and
 * finishes with the navigation if there is one. Two id sets travel through those steps, so an id
 * taken by a block is refused later for a canvas image. validate_navigation() checks the tree of
 * folders and lessons, sends each member of documents back through validate() as a text of its
 * own, and then compares links and ids across lessons. The order of the steps decides which error
 * a document with several faults gets.
 */
#include "validation/validation.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/canonical_json.h"
#include "validation/rich_text.h"

// The rules, in the order they are applied, stop at the first failure and name it with one fixed
// text. Two families of text exist: details behind "Archivio non valido: " (made by invalid())
// and plain texts (Error::message directly); which is which is part of the contract with the
// editor's catalogs.
//
// Recursion is bounded by the document limits: node() descends at most 40 levels per rich-text
// document plus one snapshot document below an anchor; validate() calls itself only for lesson
// documents, which may not carry a navigation of their own. Parts of a value that no rule reads
// (unknown members may nest arbitrarily deep within the 10 MB text) are never walked
// recursively: the standalone text of a lesson document is written by an explicit stack.

namespace velmora::validation {
namespace {

// The comparison in validate() is >=, so a text of 9,999,999 bytes is read and one of exactly
// 10,000,000 is refused.
constexpr std::size_t kMaxTextBytes = 10'000'000;
constexpr std::size_t kMinBlocks = 1;
constexpr std::size_t kMaxBlocks = 100;
constexpr std::size_t kMaxAssets = 1000;
constexpr std::size_t kMaxImages = 100;
constexpr std::size_t kMaxImageAnchors = 100;
constexpr int kMaxDepth = 40;  // depths 0 to 39 are accepted
// Counted per doc() call, root included: the 49,999th node passes and the 50,000th is refused.
// Each block, bubble and snapshot starts again from zero.
constexpr std::size_t kMaxNodes = 49'999;
constexpr std::size_t kMaxIdBytes = 100;
constexpr double kMaxCoordinate = 10'000'000;  // |x| and |y| strictly below
constexpr std::uint64_t kMaxImageSide = 8192;
// Applies together with kMaxImageSide: 4000 x 4000 is exactly 16,000,000 and passes, while 8192 x
// 1954 is 16,007,168 and fails although both sides are allowed.
constexpr std::uint64_t kMaxImagePixels = 16'000'000;
constexpr std::uint64_t kMaxAssetBytes = 12'582'912;  // 12 MiB
constexpr std::uint64_t kMaxLayer = 10'000;
// The bound is inclusive. Above it a double can no longer tell every integer from its neighbour,
// so two different orders could become equal in a reader that keeps numbers as doubles.
constexpr std::uint64_t kMaxOrder = 9'007'199'254'740'991;  // below 2^53

using IdSet = detail::AnchorIds;
using detail::doc;
using detail::node;

Error invalid(std::string_view detail_text) {
  return Error::message("Archivio non valido: " + std::string(detail_text));
}

// ---- Access -----------------------------------------------------------------------------------

// The member `key` of `value`, or nullptr when `value` is absent, not an object, or lacks it.
const Json* member(const Json* value, std::string_view key) {
  // Passing null through lets lookups be chained, as in member(member(value, "attrs"), "level"),
  // with one test at the end. A member that is present with the value null still gives a non-null
  // pointer, and callers rely on that difference: a null snapshot counts as absent, but null marks
  // are refused. The pointer refers into the parsed value and lives no longer than it.
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto& object = value->get_ref<const Json::object_t&>();
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}
const Json* member(const Json& value, std::string_view key) { return member(&value, key); }

// Returns the string in place, or nullptr for an absent value or another type. Code that
// dereferences the result without a test does so after id(), tree_node() or document() has proven
// that the string is there.
const std::string* string_of(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool is_string(const Json* value) { return string_of(value) != nullptr; }

bool is_nonempty_string(const Json* value) {
  const std::string* text = string_of(value);
  return text != nullptr && !text->empty();
}

bool is_boolean(const Json* value) { return value != nullptr && value->is_boolean(); }

// A number written as a non-negative integer; "1.0" and "1e0" are fractional to the reader. The
// reader keeps every integer without a sign as unsigned; a signed one is whole only as "-0".
bool whole(const Json* value, std::uint64_t& out) {
  if (value == nullptr) return false;
  // This test has to come first: is_number_integer() also holds for unsigned values, and reading
  // one above 2^63 - 1 as int64 would make it negative and refuse it.
  if (value->is_number_unsigned()) {
    out = value->get<std::uint64_t>();
    return true;
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(value->get<std::int64_t>());
    return true;
  }
  return false;
}

bool whole_in(const Json* value, std::uint64_t low, std::uint64_t high) {
  std::uint64_t number = 0;
  return whole(value, number) && number >= low && number <= high;
}

// ---- Predicates ---------------------------------------------------------------------------------

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Identifiers end up as object keys in the editor, where these two names would reach the
// prototype chain.
bool id_text(std::string_view text) {
  // The empty test protects front(). Since the first character must be a letter or digit,
  // "__proto__" is refused here already, as are "-a" and "_a". Only ASCII gets through the loop,
  // so the limit of 100 bytes is also 100 characters.
  if (text.empty() || text.size() > kMaxIdBytes || !ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return text != "prototype" && text != "constructor";
}

bool id(const Json* value) {
  const std::string* text = string_of(value);
  return text != nullptr && id_text(*text);
}

// Exactly 64 lowercase hex digits. Uppercase is refused, which leaves each hash one spelling;
// asset_metadata() depends on that when it compares key and id byte for byte.
bool content_hash_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool content_hash(const Json* value) {
  const std::string* text = string_of(value);
  return text != nullptr && content_hash_text(*text);
}

// Takes integers and fractions alike, unlike whole(). On failure `out` may already hold a
// non-finite number, so read it only after true.
bool finite_number(const Json* value, double& out) {
  if (value == nullptr || !value->is_number()) return false;
  out = value->get<double>();
  return std::isfinite(out);
}

// Inclusive bounds.
bool range(const Json* value, double low, double high) {
  double number = 0;
  return finite_number(value, number) && number >= low && number <= high;
}

// The bound is exclusive on both sides: 9,999,999.5 passes, 10,000,000 and -10,000,000 do not.
bool coordinate(const Json* value) {
  double number = 0;
  return finite_number(value, number) && std::fabs(number) < kMaxCoordinate;
}

// Other members are ignored, which is why canvas() can test the viewport, with its extra zoom, as
// a point.
bool point(const Json* value) {
  return value != nullptr && value->is_object() && coordinate(member(value, "x")) && coordinate(member(value, "y"));
}

// ---- Rich text ---------------------------------------------------------------------------------

enum class NodeType {
  // A new type needs a name in node_type(), a place in block_level() or inline_level() if those
  // parents may hold it, and a case in type_rule(). Leaving out the name makes it kUnsupported.
  kDoc,
  kParagraph,
  kHeading,
  kBulletList,
  kOrderedList,
  kListItem,
  kCodeBlock,
  kBlockquote,
  kHorizontalRule,
  kManagedImage,
  kText,
  kHardBreak,
  kInlineAnchor,
  kUnsupported,
};

NodeType node_type(std::string_view name) {
  // Built once on first use. The keys are views of string literals, which live as long as the
  // program, so the map owns no text.
  static const std::unordered_map<std::string_view, NodeType> kTypes = {
      {"doc", NodeType::kDoc},
      {"paragraph", NodeType::kParagraph},
      {"heading", NodeType::kHeading},
      {"bulletList", NodeType::kBulletList},
      {"orderedList", NodeType::kOrderedList},
      {"listItem", NodeType::kListItem},
      {"codeBlock", NodeType::kCodeBlock},
      {"blockquote", NodeType::kBlockquote},
      {"horizontalRule", NodeType::kHorizontalRule},
      {"managedImage", NodeType::kManagedImage},
      {"text", NodeType::kText},
      {"hardBreak", NodeType::kHardBreak},
      {"inlineAnchor", NodeType::kInlineAnchor},
  };
  const auto found = kTypes.find(name);
  return found == kTypes.end() ? NodeType::kUnsupported : found->second;
}

// The type a parent sees in a child; anything without a known string `type` is unsupported.
NodeType type_of(const Json& child) {
  // Looks at the name alone. Whether the child is well formed is settled later, when node()
  // descends to it.
  const std::string* name = string_of(member(child, "type"));
  return name == nullptr ? NodeType::kUnsupported : node_type(*name);
}

// kDoc and kListItem fall to the default on purpose of structure: a list item belongs directly
// under a list, and a doc cannot be nested as a block.
bool block_level(NodeType type) {
  switch (type) {
    case NodeType::kParagraph:
    case NodeType::kHeading:
    case NodeType::kBulletList:
    case NodeType::kOrderedList:
    case NodeType::kCodeBlock:
    case NodeType::kBlockquote:
    case NodeType::kHorizontalRule:
    case NodeType::kManagedImage:
      return true;
    default:
      return false;
  }
}

bool inline_level(NodeType type) {
  return type == NodeType::kText || type == NodeType::kHardBreak || type == NodeType::kInlineAnchor;
}

// True for no children at all, so rules that need at least one child test for empty themselves.
// Paragraphs and headings do not, and may be empty.
template <class Predicate>
bool all_children(const Json::array_t& children, Predicate accepted) {
  for (const Json& child : children) {
    if (!accepted(type_of(child))) return false;
  }
  return true;
}

// Marks may be absent or an empty array; null marks fail because null is not an array. The text
// itself is checked when node() reaches the child.
bool unmarked_text(const Json& child) {
  if (type_of(child) != NodeType::kText) return false;
  const Json* marks = member(child, "marks");
  return marks == nullptr || (marks->is_array() && marks->empty());
}

bool accepted_link(const Json* href) {
  const std::string* text = string_of(href);
  if (text == nullptr) return false;
  std::string lower = *text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:");
}

// Runs for every node type, not just text. An absent list is fine, but null or an object is not,
// and a mark that is no object has no type and fails as an unknown one.
Status marks(const Json& value) {
  const Json* list = member(value, "marks");
  if (list == nullptr) return ok_status();
  if (!list->is_array()) return Error::message("Formattazione non valida");
  for (const Json& mark : *list) {
    const std::string* type = string_of(member(mark, "type"));
    if (type == nullptr || !(*type == "bold" || *type == "italic" || *type == "strike" || *type == "code" ||
                             *type == "underline" || *type == "link")) {
      return invalid("tipo formattazione");
    }
    if (*type == "link" && !accepted_link(member(member(mark, "attrs"), "href"))) return invalid("protocollo link");
  }
  return ok_status();
}


// Checks the form of bubbleId but not whether the bubble exists; targets() does that once the
// lesson's bubbles are at hand.
Status inline_anchor(const Json& value, const Json::array_t& children, bool anchors_allowed, IdSet& anchors) {
  const Json* attrs = member(value, "attrs");
  const Json* anchor_id = member(attrs, "id");
  if (!anchors_allowed || !children.empty() || !id(anchor_id) || !id(member(attrs, "bubbleId"))) {
    return invalid("ancoraggio");
  }
  // id() has passed above, so string_of() cannot be null here. The set is the caller's and spans
  // the whole lesson, so the same anchor id in two different blocks is caught.
  if (!anchors.insert(*string_of(anchor_id)).second) return invalid("ID ancoraggio duplicato");
  const Json* snapshot = member(attrs, "snapshot");
  if (snapshot == nullptr || snapshot->is_null()) return ok_status();
  // A snapshot that is neither null nor an object also ends here, because looking up a member in
  // it gives nullptr.
  if (!is_string(member(snapshot, "title"))) return invalid("titolo snapshot");
  const Json* origin = member(snapshot, "archiveId");
  if (origin != nullptr && !id(origin)) return invalid("provenienza snapshot");
  // The snapshot is a bubble in waiting: its own anchor set, its own count and depth.
  IdSet snapshot_anchors;
  // Passing false forbids anchors inside the snapshot. Without that, a snapshot could hold an
  // anchor with a further snapshot and the recursion would lose its bound.
  return doc(member(snapshot, "content"), false, snapshot_anchors);
}

// The rule of the node's own type, given its children (an absent `content` is empty).
Status type_rule(const Json& value, const std::string& name, const Json::array_t& children, bool anchors_allowed,
                 IdSet& anchors) {
  // Looks at the node and the types of its direct children. Deeper levels get their turn when
  // node() descends.
  switch (node_type(name)) {
    case NodeType::kDoc:
    case NodeType::kBlockquote:
      if (children.empty() || !all_children(children, block_level)) return invalid("struttura blocchi");
      return ok_status();
    case NodeType::kParagraph:
      if (!all_children(children, inline_level)) return invalid("struttura paragrafo");
      return ok_status();
    case NodeType::kHeading:
      if (!all_children(children, inline_level)) return invalid("struttura paragrafo");
      // The level must be written as an integer: 2 passes, 2.0, 0 and 7 do not.
      if (!whole_in(member(member(value, "attrs"), "level"), 1, 6)) return invalid("livello titolo");
      return ok_status();
    case NodeType::kBulletList:
    case NodeType::kOrderedList:
      if (children.empty() || !all_children(children, [](NodeType t) { return t == NodeType::kListItem; })) {
        return invalid("struttura elenco");
      }
      return ok_status();
    case NodeType::kListItem:
      // The empty test must stay first, since front() on an empty array is undefined. The
      // paragraph has to lead; other blocks, such as a nested list, may follow it.
      if (children.empty() || type_of(children.front()) != NodeType::kParagraph ||
          !all_children(children, block_level)) {
        return invalid("voce elenco");
      }
      return ok_status();
    case NodeType::kCodeBlock:
      for (const Json& child : children) {
        if (!unmarked_text(child)) return invalid("blocco codice");
      }
      return ok_status();
    case NodeType::kHorizontalRule:
    case NodeType::kHardBreak:
      if (!children.empty()) return invalid("nodo foglia");
      return ok_status();
    case NodeType::kManagedImage: {
      const Json* attrs = member(value, "attrs");
      // The anchor flag also tells the two kinds of text apart: lesson blocks pass true and may
      // hold anchors but no managed images, while bubbles and snapshots pass false and may hold
      // images but no anchors. assetId is checked for its form.
      if (anchors_allowed || !children.empty() || !content_hash(member(attrs, "assetId")) ||
          !range(member(attrs, "width"), 80, 1600)) {
        return invalid("immagine rich text");
      }
      return ok_status();
    }
    case NodeType::kText:
      if (!children.empty() || !is_nonempty_string(member(value, "text"))) return invalid("testo");
      return ok_status();
    case NodeType::kInlineAnchor:
      return inline_anchor(value, children, anchors_allowed, anchors);
    case NodeType::kUnsupported:
      break;
  }
  return Error::message("Nodo rich text non supportato: " + name);
}

}  // namespace

namespace detail {

// The root has depth 0 and count 1. `count` is shared by reference across the whole tree, so it
// limits the total and not one branch, while `depth` is passed by value and limits each path. The
// limits are tested before anything of the node is read.
Status node(const Json& value, int depth, std::size_t& count, bool anchors_allowed, IdSet& anchors) {
  ++count;
  if (!value.is_object() || depth >= kMaxDepth || count > kMaxNodes) return invalid("profondità o numero nodi");
  const std::string* name = string_of(member(value, "type"));
  if (name == nullptr) return Error::message("Tipo nodo assente");
  const Json* content = member(value, "content");
  if (content != nullptr && !content->is_array()) return Error::message("Contenuto nodo non valido");
  // Gives an absent content the same form as an empty one, and the reference stays valid because
  // the array is static.
  static const Json::array_t kNoChildren;
  const Json::array_t& children = content != nullptr ? content->get_ref<const Json::array_t&>() : kNoChildren;

  // The parent's rule comes before any child is visited, so the parent names the error: a
  // paragraph holding a "table" node fails with "struttura paragrafo", not with the text for an
  // unsupported node.
  VL_RETURN_IF_ERROR(type_rule(value, *name, children, anchors_allowed, anchors));
  VL_RETURN_IF_ERROR(marks(value));
  for (const Json& child : children) {
    VL_RETURN_IF_ERROR(node(child, depth + 1, count, anchors_allowed, anchors));
  }
  return ok_status();
}

// Stricter at the root than node(): {"type":"doc"} without content fails as "documento rich text",
// while an empty content array goes on and fails as "struttura blocchi". `value` may be null; it
// is dereferenced only after the type was found, which proves it is an object.
Status doc(const Json* value, bool anchors_allowed, IdSet& anchors) {
  const std::string* type = string_of(member(value, "type"));
  const Json* content = member(value, "content");
  if (type == nullptr || *type != "doc" || content == nullptr || !content->is_array()) {
    return invalid("documento rich text");
  }
  std::size_t count = 0;
  return node(*value, 0, count, anchors_allowed, anchors);
}

}  // namespace detail

namespace {

// Calls visit(attrs) for every inline anchor of a rich-text tree, depth first in document order.
// Only trees that passed doc() come here, so the recursion stays within the depth limit.
template <class Visit>
Status each_inline_anchor(const Json& tree, Visit& visit) {
  // Follows content and not attrs, so the text inside an anchor's snapshot is not visited. The
  // first error from visit ends the walk.
  if (type_of(tree) == NodeType::kInlineAnchor) VL_RETURN_IF_ERROR(visit(member(tree, "attrs")));
  const Json* content = member(tree, "content");
  if (content == nullptr || !content->is_array()) return ok_status();
  for (const Json& child : *content) VL_RETURN_IF_ERROR(each_inline_anchor(child, visit));
  return ok_status();
}

// ---- Lesson documents ----------------------------------------------------------------------------

Status validate_navigation(const Json& workspace, const Json& navigation);

// Fills both sets for the steps that follow: the block ids for images(), the inline anchor ids for
// the image anchors.
Status blocks(const Json& lesson, IdSet& item_ids, IdSet& anchors) {
  const Json* list = member(lesson, "blocks");
  if (list == nullptr || !list->is_array()) return Error::message("Blocchi non validi");
  if (list->size() < kMinBlocks || list->size() > kMaxBlocks) return invalid("numero blocchi");
  for (const Json& block : *list) {
    const Json* block_id = member(block, "id");
    const Json* height = member(block, "height");
    // id() must precede the insert, which dereferences the string. Height is optional, but when
    // present it has to be in range, so null is refused.
    if (!id(block_id) || !item_ids.insert(*string_of(block_id)).second || !is_string(member(block, "title")) ||
        !point(member(block, "position")) || !range(member(block, "width"), 280, 2000) ||
        (height != nullptr && !range(height, 180, 3000))) {
      return invalid("blocco");
    }
    VL_RETURN_IF_ERROR(doc(member(block, "content"), true, anchors));
  }
  return ok_status();
}

// The map key must repeat the bubble's id, since anchors find bubbles by key. Bubble ids do not
// enter item_ids; a clash with a block id shows up in lesson_links(), which runs when there is a
// navigation.
Status bubbles(const Json& lesson, IdSet& anchors) {
  const Json* map = member(lesson, "bubbles");
  if (map == nullptr || !map->is_object()) return Error::message("Bollicine non valide");
  for (const auto& [key, bubble] : map->get_ref<const Json::object_t&>()) {
    const std::string* bubble_id = string_of(member(bubble, "id"));
    if (!id_text(key) || bubble_id == nullptr || *bubble_id != key || !is_string(member(bubble, "title")) ||
        !point(member(bubble, "position")) || !range(member(bubble, "width"), 260, 1600) ||
        !range(member(bubble, "height"), 180, 1600) || !is_boolean(member(bubble, "open"))) {
      return invalid("bollicina");
    }
    VL_RETURN_IF_ERROR(doc(member(bubble, "content"), false, anchors));
  }
  return ok_status();
}

Status canvas(const Json& lesson) {
  const Json* viewport = member(lesson, "viewport");
  if (!point(viewport) || !range(member(viewport, "zoom"), 0.35, 2) || !is_boolean(member(lesson, "showLines"))) {
    return invalid("canvas");
  }
  return ok_status();
}

bool asset_metadata(const std::string& key, const Json& asset) {
  const std::string* asset_id = string_of(member(asset, "id"));
  const std::string* mime = string_of(member(asset, "mime"));
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  // Both sides are limited to 8192 before they are multiplied, so the product is at most
  // 67,108,864 and cannot overflow. Moving the pixel test forward would lose that, because whole()
  // accepts any 64-bit number.
  return content_hash_text(key) && asset_id != nullptr && *asset_id == key && mime != nullptr &&
         (*mime == "image/png" || *mime == "image/jpeg") && whole(member(asset, "width"), width) &&
         whole(member(asset, "height"), height) && width >= 1 && width <= kMaxImageSide && height >= 1 &&
         height <= kMaxImageSide && width * height <= kMaxImagePixels &&
         whole_in(member(asset, "byteLength"), 1, kMaxAssetBytes);
}

// The catalog may be left out, but null is refused as a malformed one.
Status assets(const Json& lesson) {
  const Json* map = member(lesson, "assets");
  if (map == nullptr) return ok_status();
  if (!map->is_object()) return Error::message("Catalogo asset non valido");
  if (map->size() > kMaxAssets) return invalid("numero asset");
  for (const auto& [key, asset] : map->get_ref<const Json::object_t&>()) {
    if (!asset_metadata(key, asset)) return invalid("metadati asset");
  }
  return ok_status();
}

Status images(const Json& lesson, IdSet& item_ids, IdSet& anchors) {
  const Json* list = member(lesson, "images");
  if (list == nullptr) return ok_status();
  if (!list->is_array()) return Error::message("Immagini canvas non valide");
  if (list->size() > kMaxImages) return invalid("numero immagini");
  for (const Json& image : *list) {
    const Json* image_id = member(image, "id");
    // item_ids already holds the block ids and `anchors` the inline ones, so an image may not
    // reuse either. This depends on document() passing the same sets to blocks() first.
    if (!id(image_id) || !item_ids.insert(*string_of(image_id)).second || !content_hash(member(image, "assetId")) ||
        !point(member(image, "position")) || !range(member(image, "width"), 96, 4096) ||
        !whole_in(member(image, "layer"), 0, kMaxLayer)) {
      return invalid("immagine canvas");
    }
    const Json* points = member(image, "anchors");
    // Unlike the image list itself, the points are required, though the array may be empty.
    if (points == nullptr || !points->is_array()) return Error::message("Punti immagine non validi");
    if (points->size() > kMaxImageAnchors) return invalid("numero punti immagine");
    for (const Json& anchor : *points) {
      const Json* anchor_id = member(anchor, "id");
      // x and y run from 0 to 1 inclusive here, not over the canvas range that coordinate()
      // allows.
      if (!id(anchor_id) || !anchors.insert(*string_of(anchor_id)).second || !id(member(anchor, "bubbleId")) ||
          !range(member(anchor, "x"), 0, 1) || !range(member(anchor, "y"), 0, 1)) {
        return invalid("ancoraggio immagine");
      }
    }
  }
  return ok_status();
}

Status document(const Json& value) {
  // The version must be the integer 1; 1.0 is refused. Later code relies on id and title being
  // strings once this has passed.
  if (!value.is_object() || !whole_in(member(value, "version"), 1, 1) || !id(member(value, "id")) ||
      !is_string(member(value, "title"))) {
    return invalid("versione o identità");
  }
  const Json* archive_id = member(value, "archiveId");
  if (archive_id != nullptr && !id(archive_id)) return invalid("identità archivio");
  IdSet item_ids;  // blocks and canvas images share one set
  IdSet anchors;   // inline anchors and image anchors share one set
  VL_RETURN_IF_ERROR(blocks(value, item_ids, anchors));
  VL_RETURN_IF_ERROR(bubbles(value, anchors));
  VL_RETURN_IF_ERROR(canvas(value));
  VL_RETURN_IF_ERROR(assets(value));
  VL_RETURN_IF_ERROR(images(value, item_ids, anchors));
  // Must come last, because the navigation rules dereference what the steps above have proven. A
  // navigation of null counts as present and fails there for want of nodes.
  if (const Json* navigation = member(value, "navigation")) return validate_navigation(value, *navigation);
  return ok_status();
}

// ---- Standalone text of a lesson document ----------------------------------------------------------

// The lesson document object as a standalone text with `version` set to 1, without copying it.
std::string standalone_text(const Json& lesson) {
  // `lesson` must be an object, since key() is used on its members. Any version it carries is
  // dropped and replaced, so a missing or different one does not fail the check in document().
  std::string out = "{";
  bool first = true;
  bool version_written = false;
  const auto separate = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  for (auto it = lesson.cbegin(); it != lesson.cend(); ++it) {
    const std::string& key = it.key();
    if (key == "version") continue;
    // Puts the version in front of the first greater key, which keeps the keys sorted when the
    // object iterates in ascending order. With id, title and viewport it lands between title and
    // viewport; with id and title alone it is added after the loop.
    if (!version_written && key > "version") {
      separate();
      out += "\"version\":1";
      version_written = true;
    }
    separate();
    append_json_string(out, key);
    out.push_back(':');
    append_canonical_json(out, *it);
  }
  if (!version_written) {
    separate();
    out += "\"version\":1";
  }
  out.push_back('}');
  return out;
}

// ---- Navigation -----------------------------------------------------------------------------------

struct TreeNode {
  // Title and parent are views into the parsed document, which must outlive the tree. No parent
  // means the entry stands at the top level.
  bool folder;
  bool trashed;
  std::string_view title;
  std::optional<std::string_view> parent;
};

// deletedAt and parentId must be present even when they are null. The dates are tested for being
// non-empty, not for their format. Once this returns true, callers dereference these members
// without testing again.
bool tree_node(const Json& value) {
  const std::string* kind = string_of(member(value, "kind"));
  const Json* deleted = member(value, "deletedAt");
  const Json* parent = member(value, "parentId");
  return id(member(value, "id")) && kind != nullptr && (*kind == "folder" || *kind == "lesson") &&
         is_string(member(value, "title")) && whole_in(member(value, "order"), 0, kMaxOrder) &&
         is_boolean(member(value, "expanded")) && is_nonempty_string(member(value, "createdAt")) &&
         is_nonempty_string(member(value, "updatedAt")) && deleted != nullptr &&
         (deleted->is_null() || is_nonempty_string(deleted)) && parent != nullptr &&
         (parent->is_null() || id(parent));
}

// Adds one identity to the notebook-wide set.
Status insert_id(const Json* value, IdSet& identities) {
  const std::string* text = string_of(value);
  if (text == nullptr) return Error::message("Identità oggetto mancante");
  if (!identities.insert(*text).second) return invalid("Identità oggetto condivisa");
  return ok_status();
}

// Adds the ids of all inline anchors of a rich-text tree.
Status inline_ids(const Json& tree, IdSet& identities) {
  auto visit = [&](const Json* attrs) { return insert_id(member(attrs, "id"), identities); };
  return each_inline_anchor(tree, visit);
}

// Checks that every inline anchor of a rich-text tree points to a bubble of `bubbles`.
Status targets(const Json& tree, const Json& bubbles) {
  // The lookup goes to the bubbles of the same lesson, so an anchor that names a bubble of another
  // lesson fails.
  auto visit = [&](const Json* attrs) -> Status {
    const std::string* bubble = string_of(member(attrs, "bubbleId"));
    if (bubble == nullptr || member(bubbles, *bubble) == nullptr) return invalid("Collegamento fuori dalla lezione");
    return ok_status();
  };
  return each_inline_anchor(tree, visit);
}

// Turns an absent optional list, such as images, into an empty one so that callers can loop
// without a test. The static array keeps the returned reference valid.
const Json::array_t& array_member(const Json& value, std::string_view key) {
  static const Json::array_t kEmpty;
  const Json* found = member(value, key);
  return found != nullptr && found->is_array() ? found->get_ref<const Json::array_t&>() : kEmpty;
}

// Links and identities of one lesson that passed document(): the workspace itself or a member
// of `documents`.
Status lesson_links(const Json& lesson, IdSet& identities) {
  // First all links are checked, then the ids are collected, so a broken link is reported ahead of
  // a shared id. `identities` is kept across lessons: a block "b1" in two lessons fails at the
  // second. Bubble texts are not searched for anchors because document() has already refused any
  // there.
  const Json* bubble_map = member(lesson, "bubbles");
  if (bubble_map == nullptr || !bubble_map->is_object()) return Error::message("Bollicine mancanti");
  for (const Json& block : array_member(lesson, "blocks")) {
    if (const Json* content = member(block, "content")) VL_RETURN_IF_ERROR(targets(*content, *bubble_map));
  }
  for (const Json& image : array_member(lesson, "images")) {
    for (const Json& anchor : array_member(image, "anchors")) {
      const std::string* bubble = string_of(member(anchor, "bubbleId"));
      if (bubble == nullptr || member(bubble_map, *bubble) == nullptr) {
        return invalid("Collegamento fuori dalla lezione");
      }
    }
  }

  VL_RETURN_IF_ERROR(insert_id(member(lesson, "id"), identities));
  for (const Json& block : array_member(lesson, "blocks")) {
    VL_RETURN_IF_ERROR(insert_id(member(block, "id"), identities));
    if (const Json* content = member(block, "content")) VL_RETURN_IF_ERROR(inline_ids(*content, identities));
  }
  for (const auto& [key, bubble] : bubble_map->get_ref<const Json::object_t&>()) {
    VL_RETURN_IF_ERROR(insert_id(member(bubble, "id"), identities));
  }
  for (const Json& image : array_member(lesson, "images")) {
    VL_RETURN_IF_ERROR(insert_id(member(image, "id"), identities));
    for (const Json& anchor : array_member(image, "anchors")) {
      VL_RETURN_IF_ERROR(insert_id(member(anchor, "id"), identities));
    }
  }
  return ok_status();
}

// Expects a workspace that passed the other steps of document(). It builds the tree, proves the
// parents, matches the active lesson, then the stored ones, and last looks for lesson entries
// without content.
Status validate_navigation(const Json& workspace, const Json& navigation) {
  const Json* nodes = member(navigation, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return Error::message("Gerarchia non valida");
  const Json* documents = member(navigation, "documents");
  if (documents == nullptr || !documents->is_object()) return Error::message("Documenti lezioni non validi");

  std::unordered_map<std::string_view, TreeNode> tree;
  tree.reserve(nodes->size());
  for (const Json& value : *nodes) {
    if (!tree_node(value)) return invalid("Metadati gerarchia");
    // tree_node() has just proven these members, which is what makes the plain dereferences here
    // valid.
    const Json& parent = *member(value, "parentId");
    TreeNode entry{*string_of(member(value, "kind")) == "folder", !member(value, "deletedAt")->is_null(),
                   *string_of(member(value, "title")),
                   parent.is_null() ? std::nullopt : std::optional<std::string_view>(*string_of(&parent))};
    if (!tree.emplace(*string_of(member(value, "id")), entry).second) return invalid("ID gerarchia duplicato");
  }

  // Each walk stops at a node proven by an earlier walk, so the whole check is linear.
  IdSet proven;
  std::vector<std::string_view> walk;
  IdSet on_walk;
  for (const Json& value : *nodes) {
    walk.clear();
    on_walk.clear();
    std::string_view current = *string_of(member(value, "id"));
    // Follows the parents upward from one entry. With a in f and f in g, the walk from a proves a,
    // f and g, and the later walks from f and g end at once. If g were in f instead of at the top,
    // the walk would meet f twice and report a cycle.
    while (!proven.contains(current)) {
      if (!on_walk.insert(current).second) return invalid("Gerarchia ciclica");
      walk.push_back(current);
      const TreeNode& child = tree.at(current);
      if (!child.parent) break;
      const auto parent = tree.find(*child.parent);
      if (parent == tree.end()) return Error::message("Genitore mancante");
      // A live entry may not sit in a trashed folder, but a trashed one may sit in a live folder
      // or in a trashed one.
      if (!parent->second.folder || (parent->second.trashed && !child.trashed)) return invalid("Genitore non valido");
      current = parent->first;
    }
    // Reached only when the walk ended at a top-level entry or at a proven one; the failures above
    // return before anything is recorded.
    proven.insert(walk.begin(), walk.end());
  }

  const std::string& active_id = *string_of(member(workspace, "id"));
  const auto active = tree.find(active_id);
  if (active == tree.end()) return Error::message("Lezione attiva assente");
  // The active lesson's content is the workspace itself, so a second copy under documents is
  // refused.
  if (active->second.folder || active->second.trashed || active->second.title != *string_of(member(workspace, "title")) ||
      member(documents, active_id) != nullptr) {
    return invalid("Lezione attiva non valida");
  }

  IdSet identities;
  const auto visit = [&](std::string_view key, const Json& lesson, bool standalone) -> Status {
    // Key, id and title are stored both in the tree and in the lesson, and they have to agree.
    const auto entry = tree.find(key);
    if (entry == tree.end()) return Error::message("Lezione senza voce");
    const std::string* lesson_id = string_of(member(lesson, "id"));
    const std::string* title = string_of(member(lesson, "title"));
    if (entry->second.folder || lesson_id == nullptr || *lesson_id != key || title == nullptr ||
        *title != entry->second.title) {
      return invalid("Documento lezione incoerente");
    }
    if (standalone) {
      // Has to precede validate(), which would otherwise follow the nested navigation and recurse
      // without the bound of one level. A null navigation is refused too.
      if (member(lesson, "navigation") != nullptr) return invalid("Gerarchia annidata non ammessa");
      // The workspace skips this because document() has already checked it, and validating it
      // again would lead back here. The written text is also subject to the size limit, and an
      // error returns with its own text, without naming the lesson.
      VL_RETURN_IF_ERROR(validate(standalone_text(lesson)));
    }
    return lesson_links(lesson, identities);
  };
  VL_RETURN_IF_ERROR(visit(active_id, workspace, false));
  for (const auto& [key, lesson] : documents->get_ref<const Json::object_t&>()) {
    VL_RETURN_IF_ERROR(visit(key, lesson, true));
  }

  // The opposite direction to visit(), which proved that each document has an entry. Trashed
  // lessons need their content too, since the trash state is not consulted.
  for (const Json& value : *nodes) {
    const std::string& node_id = *string_of(member(value, "id"));
    if (*string_of(member(value, "kind")) == "lesson" && node_id != active_id && member(documents, node_id) == nullptr) {
      return invalid("Contenuto lezione mancante");
    }
  }
  return ok_status();
}

}  // namespace

Status validate(std::string_view text) {
  // Tested before parsing, so an oversized text costs nothing but this comparison.
  if (text.size() >= kMaxTextBytes) return invalid("dimensione massima 10 MB");
  Result<Json> parsed = parse_json(text);
  if (!parsed.ok()) return Error::message("JSON non valido: " + parsed.error().text());
  // `parsed` owns every string that the views and pointers of the checks refer to, and it lives
  // until document() has returned.
  return document(*parsed);
}

}  // namespace velmora::validation
