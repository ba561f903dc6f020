// Storage: the one Backend behind one lock, and `access`, the only way a command body reaches it.
//
// The lock poisons: a body that fails fatally (an exception escaping it) leaves the backend in
// an unknown state, so from then on every access answers the STORAGE_UNKNOWN coded text
// without running its body. A body's ordinary failure is a value; at the boundary its text
// passes diagnostics::ipc with the backend's `sensitive` flag as it is after the body, and that
// flag is kept for the answers that never reach the backend (sensitive()).
// Thread rules: access() blocks; call it on a worker thread, never on the main thread. Bodies
// run strictly one at a time and must not call access() again.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>

#include "core/result.h"
#include "main/backend_seam.h"
#include "main/diagnostics.h"

namespace velmora {

class Storage {
 public:
  explicit Storage(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  bool poisoned() const { return poisoned_.load(); }
  // Whether the backend held a password after the last body. Any thread; never waits for the lock.
  bool sensitive() const { return sensitive_.load(); }

  // Runs `body(Backend&) -> Result<T>` under the lock; see the header comment.
  template <class Body>
  auto access(Body&& body) -> std::invoke_result_t<Body, Backend&> {
    using R = std::invoke_result_t<Body, Backend&>;
    const auto unknown = [] { return R(Error::message(diagnostics::coded(diagnostics::Code::kStorageUnknown))); };
    std::shared_ptr<Backend> backend = backend_;  // the body's own reference for the call
    std::lock_guard lock(mutex_);
    if (poisoned_.load()) return unknown();
    try {
      R result = body(*backend);
      const bool sensitive = backend->sensitive();
      sensitive_.store(sensitive);
      if (result.ok()) return result;
      return R(Error::message(diagnostics::ipc(result.error().text(), sensitive)));
    } catch (...) {
      sensitive_.store(backend->sensitive());
      poisoned_.store(true);
      return unknown();
    }
  }

 private:
  std::shared_ptr<Backend> backend_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> sensitive_{false};
};

}  // namespace velmora
