// The session's full verification of an incremental archive (deep, with search), run on its own
// read-only connection while the session is already open for reading and typing. The first
// write of the session waits only for what is left of it.
//
// The pass reads the archive as it stands; nothing writes to it meanwhile except image imports,
// which only add rows the pass does not need (the caller lets them wait as well). Dropping the
// object interrupts a pass still running and waits for its thread.
//
// Errors: the verification's own messages ("Integrità SQLite: {}" and the rest), and the
// database's errors when the file cannot be opened.
// Thread rules: start(), wait() and done() belong to the thread that owns the archive (under the
// backend lock); the pass runs on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "archive/password.h"
#include "core/result.h"
#include "incremental/verify.h"

namespace velmora::incremental {

class BackgroundVerification {
  struct Started {
    explicit Started() = default;
  };

 public:
  // Starts the pass over the archive at `path` with `password` (null when plain). With
  // `check_search`, the pass first decides whether the search index is available (the check an
  // open makes, search::check_available), then verifies.
  static std::unique_ptr<BackgroundVerification> start(std::string path, archive::SharedPassword password,
                                                       bool check_search = false);
  // Only start() can name the key: the pass captures the object's address, so it never moves.
  explicit BackgroundVerification(Started) {}
  ~BackgroundVerification();
  BackgroundVerification(const BackgroundVerification&) = delete;
  BackgroundVerification& operator=(const BackgroundVerification&) = delete;

  // Waits for the pass and returns its result; later calls return the same result.
  Status wait();
  // Whether the pass has ended.
  bool done() const;
  // Waits for the first part of a pass started with `check_search`: whether the index is
  // available. False for a pass started without it.
  bool search_available();

 private:
  Status run(const std::string& path, const archive::Password* password, const std::function<void(bool)>& answer);

  std::atomic<bool> cancelled_{false};
  bool check_search_ = false;
  std::promise<bool> search_promise_;
  std::shared_future<bool> search_;
  std::future<Status> pass_;
  std::optional<Status> result_;
};

}  // namespace velmora::incremental
