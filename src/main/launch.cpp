#include "main/launch.h"

#include <filesystem>

#include "core/sha256.h"

namespace velmora::launch {
namespace {

// "/a//b/./c/" and "/a/b/c" name the same directory.
std::string normal(const std::string& dir) {
  std::filesystem::path path = std::filesystem::path(dir).lexically_normal();
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path.string();
}

}  // namespace

Result<Arguments> parse_arguments(const std::vector<std::string>& args) {
  Arguments parsed;
  bool options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--automation") {
      parsed.automation = true;
    } else if (options && (arg == "--help" || arg == "-h")) {
      parsed.help = true;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return Error::message("Opzione sconosciuta: " + arg);
    } else if (arg.empty()) {
      return Error::message("Nome file vuoto");
    } else if (parsed.file) {
      return Error::message("Un archivio alla volta: " + arg);
    } else {
      parsed.file = arg;
    }
  }
  return parsed;
}

std::string application_id(const std::string& data_dir, const std::string& default_dir) {
  const std::string ours = normal(data_dir);
  const std::string user = normal(default_dir);
  if (ours == user) return kApplicationId;
  // An id element may not start with a digit; twelve hex digits are plenty to tell directories apart.
  return std::string(kApplicationId) + ".d" + sha256_hex(ours).substr(0, 12);
}

void Pending::put(std::string path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

bool Pending::waiting() const {
  std::lock_guard lock(mutex_);
  return path_.has_value();
}

std::optional<std::string> Pending::take() {
  std::lock_guard lock(mutex_);
  std::optional<std::string> path = std::move(path_);
  path_.reset();
  return path;
}

}  // namespace velmora::launch
