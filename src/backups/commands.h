// The five backup commands as the session backend answers them, given what it knows: the open
// archive as a Source (absent while no archive is open), the selected archive's path, and the
// text of its own last failed request for a run.
//
// Session and revision are checked by the backend before it calls these. Answers are the JSON
// values of the command table; failures are finished Italian texts.
// Thread rules: any thread, without the backend lock (each call takes only the service mutex,
// and verification and status read files for a while).
#pragma once

#include <cstdint>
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
Result<Json> status_command(Service& service, const std::optional<Source>& open, const std::optional<std::string>& origin,
                            const std::optional<std::string>& selected_path,
                            const std::optional<std::string>& last_request_error);

// `backup_start`: true when a run was started at `now` (ms), false when none was due or one runs.
Result<Json> start_command(Service& service, const std::optional<Source>& open, bool manual, std::int64_t now);

// `backup_settings`: the object with `frequency`, `retention` and `cleanup`. Answers null.
Result<Json> settings_command(Service& service, const std::optional<Source>& open, const Json& settings);

// `backup_folder`: the folder the user chose, or nullopt for the default folder. Answers null.
Result<Json> folder_command(Service& service, const std::optional<Source>& open,
                            const std::optional<std::string>& folder);

// `backup_verify`: verifies entry `entry` of history `origin` (else of the open archive) with
// `password` when the copy is encrypted, and restores it into `restore_to` when given; answers
// the restored file's path, or null. The password text is wiped before the call returns.
// "Password backup non valida" for a password outside the password rules.
Result<Json> verify_command(Service& service, const std::optional<Source>& open, const std::optional<std::string>& origin,
                            const std::string& entry, std::optional<std::string> password,
                            const std::optional<std::string>& restore_to);

}  // namespace velmora::backups
