// The rich-text steps of validate(), exposed for tests of the messages that a whole document
// never reaches: every child is checked by its parent's rule before it is visited, and a root
// must be a "doc", so the type and shape checks of node() itself only guard direct callers.
//
// Thread rules: pure functions; `anchors` belongs to the caller.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_set>

#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::validation::detail {

// Anchor ids of one lesson (inline and image anchors); views into the checked value.
using AnchorIds = std::unordered_set<std::string_view>;

// A rich-text document root (nullptr when absent). The node count and depth start afresh.
Status doc(const Json* value, bool anchors_allowed, AnchorIds& anchors);

// One node at `depth` and, recursively, its children; `count` runs over the whole document.
Status node(const Json& value, int depth, std::size_t& count, bool anchors_allowed, AnchorIds& anchors);

}  // namespace velmora::validation::detail
