/*
 * Builds the backend lock, then the worker pool, then the command table that works through both of
 * them.
 */
#include "main/runtime.h"

namespace velmora {

Runtime::Runtime(Host& host, std::shared_ptr<Backend> backend, Lifecycle& lifecycle, std::size_t threads,
                 PreferencesSource preferences)
    : storage_(std::move(backend)),
      workers_(threads),
      commands_(host, storage_, lifecycle, workers_, std::move(preferences)) {}

}  // namespace velmora
