// One lesson as a Markdown document, built as a libcmark-gfm tree and rendered by the library,
// so every text of the notebook is escaped by the library and never by hand.
//
// Layout: the lesson title as the top heading; then the cards and canvas images in reading order
// (top to bottom, then left to right); a card's title is a second-level heading above its rich
// text; an inline anchor becomes a footnote reference whose note holds the bubble (title in bold,
// then its content); an image's points become a numbered list of their bubbles right under the
// image. Bubbles that nothing points to close the lesson, so no text is lost.
//
// Thread rules: plain functions; libcmark-gfm keeps no shared state for building and rendering.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::notebook_export {

// The relative link of the image with content hash `hash`, as written beside the lesson; the
// exporter records from it which images to write.
using ImageLink = std::function<std::string(const std::string& hash)>;

// The Markdown text of `lesson` (a validated lesson document) titled `title`. Errors: only the
// library's own failures ("Conversione Markdown non riuscita").
Result<std::string> lesson_markdown(const Json& lesson, std::string_view title, const ImageLink& link);

// The HTML libcmark-gfm makes of a Markdown text read with footnotes on (for checks and previews).
Result<std::string> markdown_html(std::string_view markdown);

}  // namespace velmora::notebook_export
