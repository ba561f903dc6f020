// A small notebook for the export tests, built to read like the data, and an in-memory reader
// over it that can be told to fail.
#pragma once

#include <cmark-gfm.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/canonical_json.h"
#include "core/sha256.h"
#include "core/unique.h"
#include "export/notebook_export.h"

namespace velmora::notebook_export::testing {

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("velmora-export-" + unique())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The plain text a renderer shows for a Markdown text (every escape undone by the library).
inline std::string plain_text(const std::string& markdown) {
  cmark_node* doc = cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_FOOTNOTES);
  char* text = cmark_render_plaintext(doc, CMARK_OPT_FOOTNOTES, 0);
  std::string out(text);
  std::free(text);
  cmark_node_free(doc);
  return out;
}

inline Json text(const std::string& value, Json marks = nullptr) {
  Json node = {{"type", "text"}, {"text", value}};
  if (!marks.is_null()) node["marks"] = std::move(marks);
  return node;
}
inline Json node(const std::string& type, std::vector<Json> children = {}, Json attrs = nullptr) {
  Json n = {{"type", type}};
  if (!children.empty()) n["content"] = std::move(children);
  if (!attrs.is_null()) n["attrs"] = std::move(attrs);
  return n;
}
inline Json para(std::vector<Json> inlines) { return node("paragraph", std::move(inlines)); }
inline Json doc(std::vector<Json> blocks) { return node("doc", std::move(blocks)); }
inline Json anchor(const std::string& id, const std::string& bubble) {
  return node("inlineAnchor", {}, {{"id", id}, {"bubbleId", bubble}});
}
inline Json at(double x, double y) { return {{"x", x}, {"y", y}}; }
inline Json card(const std::string& id, const std::string& title, double x, double y, std::vector<Json> blocks) {
  return {{"id", id}, {"title", title}, {"position", at(x, y)}, {"width", 320}, {"content", doc(std::move(blocks))}};
}
inline Json bubble(const std::string& id, const std::string& title, std::vector<Json> blocks) {
  return {{"id", id}, {"title", title}, {"position", at(900, 0)}, {"width", 300}, {"height", 200},
          {"open", true}, {"content", doc(std::move(blocks))}};
}
inline Json lesson(const std::string& id, const std::string& title, std::vector<Json> blocks,
                   std::vector<Json> bubbles = {}, std::vector<Json> images = {}) {
  Json b = Json::object();
  for (Json& item : bubbles) {
    const std::string id = item["id"].get<std::string>();
    b[id] = std::move(item);
  }
  return {{"version", 1},   {"id", id},     {"title", title},        {"blocks", std::move(blocks)},
          {"bubbles", b},   {"viewport", {{"x", 0}, {"y", 0}, {"zoom", 1}}}, {"showLines", true},
          {"images", std::move(images)}};
}
inline Json tree_node(const std::string& id, const std::string& kind, const std::string& title, Json parent, int order,
                      Json deleted = nullptr) {
  return {{"id", id},           {"kind", kind},        {"title", title},     {"parentId", std::move(parent)},
          {"order", order},     {"expanded", true},    {"createdAt", "1970-01-01T00:00:00.000Z"},
          {"updatedAt", "1970-01-01T00:00:00.000Z"},  {"deletedAt", std::move(deleted)}};
}

// Two image files: a PNG signature and a JPEG signature are all the exporter looks at.
inline std::string png() { return std::string("\x89PNG\r\n\x1a\n", 8) + "png-body"; }
inline std::string jpeg() { return std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body"; }

// The notebook the reader serves; tests change it freely before exporting.
struct Notebook {
  Json nodes = Json::array();
  std::map<std::string, Json> lessons;
  std::map<std::string, std::string> images;  // hash -> bytes
  Json catalog = Json::object();
  std::string failing_lesson;  // read errors for this lesson id
  int lesson_reads = 0;

  std::string add_image(const std::string& bytes, const std::string& mime) {
    const std::string hash = sha256_hex(bytes);
    images[hash] = bytes;
    catalog[hash] = {{"id", hash}, {"mime", mime}, {"width", 1}, {"height", 1},
                     {"byteLength", bytes.size()}};
    return hash;
  }

  NotebookReader reader() {
    NotebookReader r;
    r.metadata = [this]() -> Result<Json> {
      return Json{{"format", 2}, {"assets", catalog}, {"navigation", {{"nodes", nodes}, {"documents", Json::object()}}}};
    };
    r.lesson = [this](const std::string& id) -> Result<Json> {
      ++lesson_reads;
      if (id == failing_lesson) return Error::message("Checksum documento lezione non valido; fonte conservata");
      const auto it = lessons.find(id);
      if (it == lessons.end()) return Error::message("no row");
      return it->second;
    };
    r.image = [this](const std::string& hash) -> Result<std::string> {
      const auto it = images.find(hash);
      if (it == images.end()) return Error::message("Asset mancante");
      return it->second;
    };
    return r;
  }
};

}  // namespace velmora::notebook_export::testing
