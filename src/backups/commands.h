// The five backup commands as the session backend answers them, given what it knows: the open
// archive as a Source (absent while no archive is open), the selected archive's path, and the
// text of its own last failed request for a run.
//
// Session and revision are checked by the backend before it calls these. Answers are the JSON
// values of the command table, objects with their members in the table's order; failures are
// finished Italian texts.
// Thread rules: any thread, without the backend lock (each call takes only the service mutex,
// and verification and status read files for a while).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backups/service.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::backups {

inline constexpr std::string_view kOpenArchiveFirst = "Apri prima un archivio SQLite per gestire i backup";

// `backup_status`: the report of history `origin` when given; else of the open archive (its
// `error` replaced by `last_request_error` when there is one); else of the history recorded for
// `selected_path`, so that a locked or unreadable archive's copies stay reachable.
Result<Answer> status_command(Service& service, const std::optional<Source>& open,
                            const std::optional<std::string>& origin, const std::optional<std::string>& selected_path,
                            const std::optional<std::string>& last_request_error);

// `backup_start`: true when a run was started at `now` (ms), false when none was due or one runs.
Result<Answer> start_command(Service& service, const std::optional<Source>& open, bool manual, std::int64_t now);

// `backup_settings`: the object with `frequency`, `retention` and `cleanup`. Answers null.
Result<Answer> settings_command(Service& service, const std::optional<Source>& open, const Json& settings);

// `backup_folder`: the folder the user chose, or nullopt for the default folder. Answers null.
Result<Answer> folder_command(Service& service, const std::optional<Source>& open,
                            const std::optional<std::string>& folder);

// `backup_verify`: verifies entry `entry` of history `origin` (else of the open archive) with
// `password` when the copy is encrypted, and restores it into `restore_to` when given; answers
// the restored file's path, or null. The password text is wiped before the call returns.
// "Password backup non valida" for a password outside the password rules.
Result<Answer> verify_command(Service& service, const std::optional<Source>& open,
                            const std::optional<std::string>& origin, const std::string& entry,
                            std::optional<std::string> password, const std::optional<std::string>& restore_to);

// The service as the session backend's backup port uses it: the command answers above, plus the
// automatic requests for a run, whose latest failure text is kept and shown in the open archive's
// report (none after a request that did not fail).
// Thread rules: any thread; the remembered failure has its own mutex.
class Commands {
 public:
  explicit Commands(Service service) : service_(std::move(service)) {}

  Service& service() { return service_; }

  // After every load, activation and save: asks for a run that is not manual. A failure is kept
  // for the report, never returned: it must not fail the save that asked.
  void schedule(const Source& source, std::int64_t now = now_ms());
  Result<Answer> status(const std::optional<Source>& open, const std::optional<std::string>& origin,
                      const std::optional<std::string>& selected_path);
  Result<Answer> start(const std::optional<Source>& open, bool manual, std::int64_t now = now_ms());
  Result<Answer> settings(const std::optional<Source>& open, const Json& settings);
  Result<Answer> folder(const std::optional<Source>& open, const std::optional<std::string>& folder);
  Result<Answer> verify(const std::optional<Source>& open, const std::optional<std::string>& origin,
                      const std::string& entry, std::optional<std::string> password,
                      const std::optional<std::string>& restore_to);
  Result<Plan> protect_history(const Source& source) { return service_.protect_history(source); }
  Status install_plan(const Source& source, const Plan& plan) { return service_.install_plan(source, plan); }
  void wait_idle() { service_.wait_idle(); }

  std::optional<std::string> last_request_error();

 private:
  void remember(const Status& request);

  Service service_;
  std::mutex mutex_;
  std::optional<std::string> last_request_error_;  // guarded by mutex_
};

}  // namespace velmora::backups
