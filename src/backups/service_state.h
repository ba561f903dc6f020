// The state behind a Service handle, shared by the files that implement the service (catalog
// bookkeeping, runs, verification, status and cleanup). Not part of the service's interface.
//
// Thread rules: every member marked `_locked` requires `mutex` to be held by the caller.
#pragma once

#include "core/utf8.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "archive/files.h"
#include "backups/catalog.h"
#include "backups/service.h"
#include "core/result.h"
#include "core/unique.h"

namespace velmora::backups {
namespace detail {

inline Error message(std::string_view text) { return Error::message(std::string(text)); }
// The operating system's text for `errno_value`, as an I/O error.
Error os_error(int errno_value);
// dir + "/" + name, without doubling a trailing slash.
std::string join(const std::string& dir, std::string_view name);
using velmora::valid_utf8;
// The bytes of the catalog file, or nullopt when there is none. At most kMaxCatalogBytes + 1
// bytes are ever read.
Result<std::optional<std::string>> read_catalog_file(const std::string& path);

}  // namespace detail

struct Service::Inner {
  Inner(std::string dir, Runner runner, Copier copier, bool copier_proves_incremental)
      : dir(std::move(dir)),
        runner(std::move(runner)),
        copier(std::move(copier)),
        copier_proves_incremental(copier_proves_incremental) {
    catalog.installation = unique();
  }

  const std::string dir;
  const Runner runner;
  const Copier copier;
  // The archive layer's history copy proves a copy of an incremental archive against the
  // source's own digests; a copier put in its place is held to the run's whole comparison.
  const bool copier_proves_incremental;

  std::mutex mutex;
  std::condition_variable idle;  // signalled whenever an id leaves `running`

  // Everything below is guarded by `mutex`.
  Catalog catalog;
  std::optional<std::string> digest;  // of the catalog file as last read or written
  archive::UniqueFd lock;             // held for the life of the process once taken
  bool initialized = false;
  std::optional<Error> init_error;
  std::set<std::string> running;

  std::string catalog_path() const { return detail::join(dir, kCatalogName); }

  Status initialize_locked();
  Status load_catalog_locked();
  Status persist_locked();
  // Whether the catalog file on disk is still the one last read or written (both absent, or
  // present with the recorded SHA-256). Errors reading it are returned.
  Result<bool> catalog_unchanged_locked() const;
  Result<std::size_t> origin_locked(const Source& source);
  std::optional<std::size_t> find_locked(const std::string& origin_id) const;
  // Runs `change` on origin `index` and writes the catalog; undoes the change if the write fails.
  Status change_locked(std::size_t index, const std::function<void(Origin&)>& change);
};

}  // namespace velmora::backups
