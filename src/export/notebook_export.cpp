/*
 * Writes a notebook as a folder tree of Markdown lessons plus one shared image folder.
 * export_markdown checks the destination, then lets Exporter build everything in a staging
 * directory beside it, and a final rename makes the result appear under its name in one step.
 * Exporter walks the node tree depth first, writing each lesson and, on first use, the images it
 * links to. Any failure or cancellation before the rename returns early, and the Staging
 * destructor clears away what was written.
 */
#include "export/notebook_export.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "archive/files.h"
#include "core/unique.h"
#include "fs/env.h"
#include "core/utf8.h"
#include "export/markdown.h"
#include "export/names.h"

namespace velmora::notebook_export {
namespace {

Error os_error(int code, const char* operation, const std::string& path) {
  return Error::io(code, std::string(operation) + " " + path + ": " + std::strerror(code));
}
Error os_error(const char* operation, const std::string& path) { return os_error(errno, operation, path); }
Error os_error(const Error& failure, const char* operation, const std::string& path) {
  return os_error(failure.code(), operation, path);
}

// Needs a path with at least one slash: "/a/b" gives "/a", and "/a" gives "/".
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> canonical(const std::string& path) {
  auto resolved = velmora::fs::env().canonical(path);
  if (!resolved.ok()) return std::nullopt;
  return std::move(resolved).value();
}

// The character after the prefix must be a separator, so "/a/bc" is not inside "/a/b". A root of
// "/" already ends in one and contains every absolute path. Both arguments must be canonical, as
// the comparison is purely textual.
bool inside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

// Sorting key of tree siblings: their order, then their id for equal orders.
std::pair<double, std::string> sibling_key(const Json& node) {
  const auto order = node.find("order");
  const auto id = node.find("id");
  // A missing or non-numeric order counts as 0.
  return {order != node.end() && order->is_number() ? order->get<double>() : 0,
          id != node.end() && id->is_string() ? id->get<std::string>() : std::string()};
}

std::string string_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string image_extension(const Json& catalog, const std::string& hash, const std::string& bytes) {
  std::string mime;
  if (catalog.is_object()) {
    const auto entry = catalog.find(hash);
    if (entry != catalog.end() && entry->is_object()) mime = string_of(*entry, "mime");
  }
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/png") return ".png";
  // Not in the catalog: the signature decides.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8) {
    return ".jpg";
  }
  return ".png";
}

// Removes `path` and, when it is a folder (never followed through a link), everything in it.
void remove_tree(const std::string& path) {
  fs::Env& env = fs::env();
  const auto info = env.lstat(path);
  if (!info.ok()) return;
  // lstat describes a symbolic link itself, so a link is unlinked here and its target is left
  // alone.
  if (!info->is_directory()) {
    (void)env.unlink(path);
    return;
  }
  // Contents go first, since a directory must be empty to be removed. Errors are ignored: this is
  // best-effort cleanup.
  if (const auto names = env.list(path); names.ok()) {
    for (const std::string& name : *names) remove_tree(path + "/" + name);
  }
  (void)env.remove_dir(path);
}

// The staging directory of one export: removed with everything in it unless it was published.
class Staging {
 public:
  explicit Staging(std::string path) : path_(std::move(path)) {}
  // A copy would remove the same directory a second time from its own destructor.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Covers every early return of export_markdown, so no error path there has to clean up by
  // itself.
  ~Staging() {
    if (!published_) remove_tree(path_);
  }
  const std::string& path() const { return path_; }
  void published() { published_ = true; }

 private:
  std::string path_;
  bool published_ = false;
};

// Renames `from` to `to` only when `to` does not exist.
Status rename_new(const std::string& from, const std::string& to) {
  fs::Env& env = fs::env();
  const Status renamed = env.rename_new(from, to);
  if (renamed.ok()) return ok_status();
  const int code = renamed.error().code();
  if (code == EEXIST) return Error::message(kDestinationExists);
  // These two codes are taken to mean that the no-replace rename is unsupported; any other code is
  // a real failure.
  if (code != EINVAL && code != ENOSYS) return os_error(code, "Pubblicazione", to);
  // A file system without the no-replace rename: a plain rename replaces at most an empty
  // directory, so the name is checked right before.
  if (env.lstat(to).ok()) return Error::message(kDestinationExists);
  if (const Status plain = env.rename(from, to); !plain.ok()) {
    // Something may have appeared under the name since the check; a directory with content makes
    // the rename fail, and that is reported like an existing destination.
    if (plain.error().code() == EEXIST || plain.error().code() == ENOTEMPTY) return Error::message(kDestinationExists);
    return os_error(plain.error(), "Pubblicazione", to);
  }
  return ok_status();
}

// Performs one export into an existing, empty root directory. An instance serves a single run,
// because the tree, the image names, the directory list and the counts all accumulate in its
// fields.
class Exporter {
 public:
  Exporter(const NotebookReader& reader, const Options& options, const Progress& progress, std::string root)
      : reader_(reader), options_(options), progress_(progress), root_(std::move(root)) {}

  Result<Summary> run() {
    // Must live until run returns: children_ holds pointers to nodes inside this document.
    auto meta = reader_.metadata();
    if (!meta.ok()) return meta.error();
    const auto assets = meta->find("assets");
    if (assets != meta->end()) catalog_ = *assets;
    const auto navigation = meta->find("navigation");
    if (navigation == meta->end() || !navigation->is_object() || !navigation->contains("nodes") ||
        !(*navigation)["nodes"].is_array()) {
      return Error::message("Gerarchia non valida");
    }
    for (const Json& node : (*navigation)["nodes"]) {
      if (!node.is_object()) continue;
      const auto deleted = node.find("deletedAt");
      if (deleted != node.end() && !deleted->is_null()) continue;  // the trash stays behind
      const auto parent = node.find("parentId");
      // Nodes without a parent are filed under the empty id, which is where the walk starts.
      const std::string parent_id = parent != node.end() && parent->is_string() ? parent->get<std::string>() : "";
      children_[parent_id].push_back(&node);
      if (string_of(node, "kind") == "lesson") ++total_;
    }
    for (auto& [parent, list] : children_) {
      (void)parent;
      // Sorting before the walk also settles numbering: of two siblings with the same title, the
      // earlier one gets the plain name.
      std::stable_sort(list.begin(), list.end(),
                       [](const Json* a, const Json* b) { return sibling_key(*a) < sibling_key(*b); });
    }

    dirs_.push_back(root_);
    NameSet top;
    // The image folder is created later, on the first image, so its name is withheld here; a
    // top-level folder titled like it gets a number instead. Deeper levels cannot clash with it.
    top.reserve(kImagesFolder);
    if (Status done = folder("", root_, top, 0); !done.ok()) return done.error();
    // Lessons report before they are written, so the count that includes the last one is first
    // reported here. It is also the last point at which the export can be cancelled.
    if (!progress_(summary_.lessons, total_)) return Error::message(kCancelled);
    // Directories are listed parent first, so going backwards flushes each one before the
    // directory that contains it.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      if (Status synced = archive::sync_dir(*it); !synced.ok()) return synced.error();
    }
    return summary_;
  }

 private:
  // Writes the children of `id` into `dir`, recursing into folders. `names` belongs to that one
  // directory, and `depth` is the number of levels between it and the root. Nodes of any other
  // kind are skipped.
  Status folder(const std::string& id, const std::string& dir, NameSet& names, int depth) {
    const auto it = children_.find(id);
    if (it == children_.end()) return ok_status();
    for (const Json* node : it->second) {
      const std::string title = string_of(*node, "title");
      const std::string base = safe_name(title, options_.untitled);
      if (string_of(*node, "kind") == "folder") {
        const std::string path = dir + "/" + names.claim(base, "");
        if (Status made = fs::env().mkdir(path, 0700); !made.ok()) return os_error(made.error(), "Creazione cartella", path);
        dirs_.push_back(path);
        ++summary_.folders;
        // Every directory starts with its own set, so equal titles in different folders need no
        // numbers.
        NameSet inner;
        if (Status done = folder(string_of(*node, "id"), path, inner, depth + 1); !done.ok()) return done;
      } else if (string_of(*node, "kind") == "lesson") {
        const std::string path = dir + "/" + names.claim(base, ".md");
        if (Status done = lesson(*node, title, path, depth); !done.ok()) return done;
      }
    }
    return ok_status();
  }

  Status lesson(const Json& node, const std::string& title, const std::string& path, int depth) {
    if (!progress_(summary_.lessons, total_)) return Error::message(kCancelled);
    // The heading keeps the title as typed; only the file name goes through safe_name.
    const std::string shown = title.empty() ? options_.untitled : title;
    auto document = reader_.lesson(string_of(node, "id"));
    if (!document.ok()) return document.error().with_prefix("lezione «" + shown + "» non leggibile: ");

    std::vector<std::string> wanted;
    std::string prefix;
    // Links are relative to the lesson file: at depth 2 an image becomes "../../" followed by the
    // image folder and the file name.
    for (int i = 0; i < depth; ++i) prefix += "../";
    // The extension needs the bytes when the catalog lacks the image, so links are named after
    // the images are known; the image list is gathered in a first pass.
    std::map<std::string, std::string> links;
    // The text of this pass is thrown away; it only collects hashes, so an empty link is good
    // enough.
    auto gather = notebook_export::lesson_markdown(*document, shown, [&](const std::string& hash) {
      wanted.push_back(hash);
      return std::string();
    });
    if (!gather.ok()) return gather.error();
    // A hash may be listed more than once; image() answers repeats from images_ without writing
    // again.
    for (const std::string& hash : wanted) {
      auto name = image(hash);
      if (!name.ok()) return name.error();
      links[hash] = prefix + kImagesFolder + "/" + *name;
    }
    // Same document and same title, so the hashes asked for are those gathered above and each
    // already has its link.
    auto text = notebook_export::lesson_markdown(*document, shown, [&](const std::string& hash) { return links[hash]; });
    if (!text.ok()) return text.error();
    if (Status written = write_file(path, *text); !written.ok()) return written;
    ++summary_.lessons;
    return ok_status();
  }

  // The file name of the image `hash`, written under it on first use.
  Result<std::string> image(const std::string& hash) {
    if (const auto known = images_.find(hash); known != images_.end()) return known->second;
    if (!progress_(summary_.lessons, total_)) return Error::message(kCancelled);
    auto bytes = reader_.image(hash);
    if (!bytes.ok()) return bytes.error().with_prefix("immagine " + hash + " non leggibile: ");
    const std::string folder = root_ + "/" + kImagesFolder;
    // No image recorded yet means that the folder does not exist yet. A notebook without images
    // therefore gets no image folder.
    if (images_.empty()) {
      if (Status made = fs::env().mkdir(folder, 0700); !made.ok()) return os_error(made.error(), "Creazione cartella", folder);
      dirs_.push_back(folder);
    }
    // Naming files by hash lets lessons share one copy of an image and rules out clashes between
    // different ones.
    const std::string name = hash + image_extension(catalog_, hash, *bytes);
    if (Status written = write_file(folder + "/" + name, *bytes); !written.ok()) return written.error();
    // Recorded only after the write succeeded, so a known hash always has its file.
    images_[hash] = name;
    ++summary_.images;
    return name;
  }

  // Creates the file exclusively, so an existing one is never overwritten. The data is flushed
  // before closing, and the result of close is returned too, because a write error may surface
  // only there.
  static Status write_file(const std::string& path, std::string_view bytes) {
    auto file = archive::exclusive_file(path);
    if (!file.ok()) return file.error();
    if (Status written = archive::write_all(file->get(), bytes); !written.ok()) return written;
    if (Status synced = fs::env().sync(file->get()); !synced.ok()) return os_error(synced.error(), "Sincronizzazione file", path);
    return file->close();
  }

  // These three are references, so the caller's objects must outlive the exporter.
  const NotebookReader& reader_;
  const Options& options_;
  const Progress& progress_;
  std::string root_;
  Json catalog_;
  std::map<std::string, std::vector<const Json*>> children_;
  std::map<std::string, std::string> images_;  // hash -> file name
  // In order of creation, parents before children; run relies on this when flushing.
  std::vector<std::string> dirs_;
  std::size_t total_ = 0;
  Summary summary_;
};

// `error` as the export reports it: its own texts as they are, anything else after kFailed.
Error failed(const Error& error) {
  if (error.text().starts_with("Esportazione")) return error;
  return error.with_prefix(kFailed);
}

}  // namespace

Result<Summary> export_markdown(const NotebookReader& reader, const std::string& destination, const Options& options,
                                const Progress& progress) {
  // An embedded NUL is refused because system calls would stop reading the path there.
  if (destination.empty() || destination.front() != '/' || !valid_utf8(destination) ||
      destination.find('\0') != std::string::npos) {
    return Error::message(kInvalidPath);
  }
  std::string target = destination;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // With trailing slashes gone, "/tmp/x//" gives "x". The root "/" gives an empty name and is
  // refused.
  const std::string name = target.substr(target.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return Error::message(kInvalidPath);

  // lstat makes even a dangling symbolic link count as an existing destination. Of the failures,
  // only ENOENT means that the name is free.
  if (const auto info = fs::env().lstat(target); info.ok()) {
    return Error::message(kDestinationExists);
  } else if (info.error().code() != ENOENT) {
    return failed(os_error(info.error(), "Controllo destinazione", target));
  }
  // The parent must already exist. Resolving it first means that a path leading into a forbidden
  // root through a symbolic link is recognised below.
  const auto parent = canonical(parent_of(target));
  if (!parent) return failed(os_error("Cartella di destinazione", parent_of(target)));
  for (const std::string& root : options.forbidden_roots) {
    const auto resolved = canonical(root);
    if (resolved && inside(*parent, *resolved)) {
      return Error::message(kForbiddenDestination);
    }
  }
  // Built on the resolved parent, so the export is published in the same directory that was
  // checked.
  const std::string final_path = *parent + "/" + name;

  // Placed in the destination's own parent because a rename cannot cross file systems.
  Staging staging(*parent + "/.velmora-export." + unique() + ".tmp");
  if (Status made = fs::env().mkdir(staging.path(), 0700); !made.ok()) {
    return failed(os_error(made.error(), "Creazione cartella", staging.path()));
  }

  Exporter exporter(reader, options, progress, staging.path());
  auto summary = exporter.run();
  if (!summary.ok()) return failed(summary.error());
  if (Status renamed = rename_new(staging.path(), final_path); !renamed.ok()) return failed(renamed.error());
  // Only after the rename succeeded: from here on the destructor must leave the tree alone.
  staging.published();
  // The folder is complete under its name; a failing flush of the parent cannot take that back.
  (void)archive::sync_dir(*parent);
  summary->path = final_path;
  return summary;
}

}  // namespace velmora::notebook_export
