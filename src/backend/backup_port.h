// BackupPort: what the session backend asks of the backup service.
//
// The backend reschedules backups after every save and switch, protects an archive's history
// before a password conversion, hands the plan to the converted archive, and waits until no run
// is in progress before the process exits. The five backup commands reach the service through
// the same port. The base port schedules nothing and answers the backup commands with the
// STORAGE_UNKNOWN coded text (for tests that must not start runs); service_port() is the real one.
// Thread rules: called only under the backend lock; implementations may start threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backups/service.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::backend {

class BackupPort {
 public:
  virtual ~BackupPort() = default;

  // schedule_backup: starts a run of `source` when one is due; failures are bookkeeping only.
  virtual void schedule(const backups::Source& source) { (void)source; }
  // Marks the history protected, waits until no run is in progress, gives the plan.
  virtual Result<backups::Plan> protect_history(const backups::Source& source) {
    (void)source;
    return backups::Plan{};
  }
  virtual Status install_plan(const backups::Source& source, const backups::Plan& plan) {
    (void)source;
    (void)plan;
    return {};
  }
  // Blocks while the running count is not zero.
  virtual void wait_idle() {}

  // The backup commands, answered with their members in the command table's order; `source` is
  // absent while no archive is open.
  // `selected_path`: the selected archive while none is open (its histories stay reachable).
  virtual Result<backups::Answer> status(const std::optional<backups::Source>& source,
                                         const std::optional<std::string>& origin,
                                         const std::optional<std::string>& selected_path);
  virtual Result<backups::Answer> start(const std::optional<backups::Source>& source, bool manual);
  virtual Result<backups::Answer> settings(const std::optional<backups::Source>& source, const Json& settings);
  virtual Result<backups::Answer> folder(const std::optional<backups::Source>& source,
                                         const std::optional<std::string>& folder);
  virtual Result<backups::Answer> verify(const std::optional<backups::Source>& source,
                                         const std::optional<std::string>& origin, const std::string& entry,
                                         const std::optional<std::string>& password,
                                         const std::optional<std::string>& restore_to);
};

// The backup service of the process, with its catalog and default folder in `private_dir`.
std::shared_ptr<BackupPort> service_port(const std::string& private_dir);

}  // namespace velmora::backend
