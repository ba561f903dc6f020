// Generated notebooks for the benchmark suite, written the way users get them.
//
// A notebook has folders of about twenty lessons grouped under courses; each lesson has text
// blocks of varied words (headings, paragraphs with bold and italic runs, bullet lists), bubbles
// tied to the text by inline anchors and to canvas images by image anchors, and some lessons
// carry a canvas image: a real PNG of about 200 KB. The same shape and seed always give the same
// notebook, so a kept archive can be measured again without writing it anew.
//
// write_archive builds the file through the archive store's own creation path (validation,
// image inspection, a verified staging file, the upgrade to the incremental format). One
// workspace document may hold at most 10,000,000 bytes, so a notebook larger than that is
// created with as many lessons as fit and receives the others through save_patch, four lessons
// per patch, as the editor adds them; the last few lessons always arrive that way.
//
// Thread rules: free functions; one caller per archive path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "archive/password.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::bench {

// How big a notebook is.
struct Shape {
  std::string name;
  int lessons = 0;
  int blocks = 0;  // over the whole notebook, spread evenly over the lessons
  int images = 0;  // distinct images, each placed on one lesson's canvas
};

// small, medium and large, in that order.
const std::vector<Shape>& shapes();

struct Notebook {
  std::string archive_id;
  std::vector<Json> folders;       // folder nodes, parents before children
  std::vector<Json> lesson_nodes;  // lesson_nodes[i] is the tree node of lessons[i]
  std::vector<Json> lessons;       // lesson documents as the editor holds them; lessons[0] is selected
  Json assets = Json::object();    // the image catalog: content hash -> asset metadata
  std::map<std::string, std::string> images;  // content hash -> PNG bytes

  // The canonical metadata naming the folders and the first `lesson_count` lessons.
  Json metadata(std::size_t lesson_count) const;
};

// The notebook of `shape` drawn from `seed`. Fails only when an image cannot be encoded or
// does not pass the asset unit's inspection.
Result<Notebook> generate(const Shape& shape, std::uint64_t seed);

// The plain text of a block's rich-text content.
std::string block_text(const Json& block);

// Writes `notebook` as a new plain incremental archive at `path` (which must not exist).
// `progress` receives short lines on what is being done.
Status write_archive(const Notebook& notebook, const std::string& path,
                     const std::function<void(const std::string&)>& progress);

// Writes an encrypted copy of the plain archive `source` at `destination` through the archive's
// own password conversion.
Status write_encrypted_copy(const std::string& source, const std::string& destination,
                            const archive::SharedPassword& password);

}  // namespace velmora::bench
