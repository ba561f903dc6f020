// Builders shared by the validation tests: rich-text nodes that read like the documents they
// make, one-change mutations of a base document, and the outcome of validating a value.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/canonical_json.h"
#include "validation/validation.h"

namespace velmora::validation::fixtures {

// "" for success, otherwise the message.
inline std::string outcome_of_text(std::string_view text) {
  const Status status = validate(text);
  return status.ok() ? std::string() : status.error().text();
}
// Goes through the serialised text, so malformed JSON or a duplicate key can't be tested here;
// pass such text to outcome_of_text.
inline std::string outcome(const Json& value) { return outcome_of_text(value.dump()); }

inline const std::string kAccepted;
// Expected texts are compared whole, so detail must be the rest of the message to its last
// character.
inline std::string refused(const std::string& detail) { return "Archivio non valido: " + detail; }

// ---- Rich text ---------------------------------------------------------------------------------

template <class... Children>
Json node(const std::string& type, Children... children) {
  Json result = {{"type", type}};
  // Without children the "content" key is left out, not set to an empty array. Json::array keeps
  // the list an array even for one child or for children that look like key/value pairs.
  if constexpr (sizeof...(children) > 0) result["content"] = Json::array({Json(std::move(children))...});
  return result;
}
// The shorthands nest as the document does, as in doc(ul(li(p(t("a"))))). None checks its
// children, so a forbidden nesting can be built too.
template <class... C> Json doc(C... c) { return node("doc", std::move(c)...); }
template <class... C> Json p(C... c) { return node("paragraph", std::move(c)...); }
template <class... C> Json quote(C... c) { return node("blockquote", std::move(c)...); }
template <class... C> Json ul(C... c) { return node("bulletList", std::move(c)...); }
template <class... C> Json ol(C... c) { return node("orderedList", std::move(c)...); }
template <class... C> Json li(C... c) { return node("listItem", std::move(c)...); }
template <class... C> Json code(C... c) { return node("codeBlock", std::move(c)...); }
// The level is stored as given, so h("2") makes a heading whose level is a string.
template <class... C> Json h(Json level, C... c) {
  Json result = node("heading", std::move(c)...);
  result["attrs"] = {{"level", std::move(level)}};
  return result;
}

inline Json t(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
// Replaces earlier marks. A single mark needs its own array: Json::array({mark("x")}).
inline Json marked(Json node, Json marks) {
  node["marks"] = std::move(marks);
  return node;
}
inline Json link(const std::string& href) { return {{"type", "link"}, {"attrs", {{"href", href}}}}; }
inline Json mark(const std::string& type) { return {{"type", type}}; }
inline Json br() { return {{"type", "hardBreak"}}; }
inline Json hr() { return {{"type", "horizontalRule"}}; }

inline Json anchor(const std::string& id, const std::string& bubble_id, Json snapshot = Json()) {
  Json attrs = {{"id", id}, {"bubbleId", bubble_id}};
  // A null snapshot means no key at all; an explicit null has to be put in with set().
  if (!snapshot.is_null()) attrs["snapshot"] = std::move(snapshot);
  return {{"type", "inlineAnchor"}, {"attrs", std::move(attrs)}};
}

inline const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
inline const std::string kOtherHash = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";

inline Json image(const std::string& hash = kHash, Json width = 240) {
  return {{"type", "managedImage"}, {"attrs", {{"assetId", hash}, {"width", std::move(width)}}}};
}

// ---- Mutations ----------------------------------------------------------------------------------

using Change = std::function<void(Json&)>;

inline Change unchanged() {
  return [](Json&) {};
}
// Sets the value at a JSON pointer ("/blocks/0/width"), creating the member if needed.
inline Change set(const std::string& pointer, Json value) {
  // An index past the end of an array pads it with nulls: setting "/blocks/3" on two blocks leaves
  // a null at 2.
  return [pointer, value](Json& document) { document[Json::json_pointer(pointer)] = value; };
}
// Removes the member or array element at a JSON pointer.
inline Change erase(const std::string& pointer) {
  return [pointer](Json& document) {
    const Json::json_pointer path(pointer);
    Json& parent = document[path.parent_pointer()];
    if (parent.is_array()) {
      // Later elements move down: on [a, b, c], erasing index 0 and then index 1 leaves [b].
      parent.erase(static_cast<std::size_t>(std::stoul(path.back())));
    } else {
      // An absent key is ignored without an error, so a mistyped name leaves the document as it
      // was.
      parent.erase(path.back());
    }
  };
}
// Appends to the array at a JSON pointer.
inline Change append(const std::string& pointer, Json value) {
  // A missing member starts as null, which push_back turns into an array; other non-arrays throw.
  return [pointer, value](Json& document) { document[Json::json_pointer(pointer)].push_back(value); };
}
// The second change sees the result of the first, so its pointers must fit the changed document.
inline Change both(Change first, Change second) {
  return [first, second](Json& document) {
    first(document);
    second(document);
  };
}

struct Case {
  std::string name;
  Change change;
  std::string expected;  // kAccepted or the exact message
};

inline std::string outcome_after(const Json& base, const Change& change) {
  // Works on a copy, so one base can serve many cases.
  Json document = base;
  change(document);
  return outcome(document);
}

}  // namespace velmora::validation::fixtures
