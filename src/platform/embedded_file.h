// A file embedded into the executable at build time (see tools/embed_files.cpp): the front-end
// bundle served to the web view and the interface catalogs. Plain data, no GTK.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velmora {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/app.js", "/en.json": relative to the embedded root
  std::span<const unsigned char> bytes;
};

}  // namespace velmora
