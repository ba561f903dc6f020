// Runtime: what serves the command table in one process — the backend behind its lock, the
// worker pool and the table — owned together so that they always end in the same order.
//
// The order of ending (stop(), also run by the destructor):
//   1. The host's main loop has taken its last task; from then on its post_main() refuses.
//      That is the host's part and comes first (ShellWindow::run returns only after it).
//   2. The pool refuses new tasks and joins its threads once the queued ones have run. A task
//      that posts to the main loop now gets a refusal instead of waiting for an answer that
//      would never come.
//   3. Only then go the command table and the backend lock that those tasks were using.
// Thread rules: construct, stop and destroy on the host's main thread.
#pragma once

#include <cstddef>
#include <memory>

#include "main/commands.h"
#include "main/storage.h"
#include "main/worker_pool.h"

namespace velmora {

class Runtime {
 public:
  Runtime(Host& host, std::shared_ptr<Backend> backend, Lifecycle& lifecycle, std::size_t threads,
          PreferencesSource preferences);
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Commands& commands() { return commands_; }
  Storage& storage() { return storage_; }

  // Step 2 of the order above; idempotent. Requests dispatched afterwards are answered with
  // the STORAGE_UNKNOWN coded text.
  void stop() { workers_.stop(); }

 private:
  // Declared in the order of construction; stop() runs before any of them is destroyed.
  Storage storage_;
  WorkerPool workers_;
  Commands commands_;
};

}  // namespace velmora
