// How the program is started: its command line, the application id that keeps one instance per
// data directory, and the archive files handed over by the desktop (a double-click, a second
// launch) that wait for the editor to open them through the ordinary archive flow.
//
// Thread rules: parse_arguments and application_id are pure; Pending may be used from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace velmora::launch {

// The id of the instance that uses the user's own data directory.
inline constexpr const char* kApplicationId = "com.velmoranotes.Notes";

struct Arguments {
  bool automation = false;          // "--automation": WebDriver starts test builds with it
  bool help = false;                // "--help" or "-h"
  std::optional<std::string> file;  // the archive to open, as given (relative to the caller's directory)
};

// Reads `args` (without the program name). At most one file; "--" ends the options, so a file
// whose name starts with "-" can still be named. An unknown option or a second file is an error.
Result<Arguments> parse_arguments(const std::vector<std::string>& args);

// kApplicationId for `default_dir`; any other data directory gets the same id with a suffix from
// its digest, so a second data directory (a test run, a portable copy) is an instance of its own
// and never receives the files meant for the user's window.
std::string application_id(const std::string& data_dir, const std::string& default_dir);

// The file the desktop handed over last and the editor has not taken yet: a newer one replaces it,
// since the window shows one archive at a time.
class Pending {
 public:
  void put(std::string path);
  bool waiting() const;
  // The waiting file, which then no longer waits.
  std::optional<std::string> take();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> path_;  // guarded by mutex_
};

}  // namespace velmora::launch
