/*
 * Turns backup requests into calls on the service: picks the history a request is about, passes
 * the request on, and wraps the outcome as a JSON answer. The free functions keep no state between
 * calls. The members of Commands forward to them and add one shared value, the text of the last
 * failed request for a run, kept under a mutex. Requests for a run set or clear it, and a status
 * request reads it and hands it down for the report.
 */
#include "backups/commands.h"

#include "backups/service_state.h"

namespace velmora::backups {
namespace {

using detail::message;

// The password text is overwritten in every case, also when it is refused.
Result<archive::SharedPassword> backup_password(std::optional<std::string>& text) {
  // No text is a success with an empty key, not an error, since a copy that is not encrypted needs
  // no password.
  if (!text) return archive::SharedPassword();
  Result<archive::SharedPassword> taken = archive::Password::take(*text);
  // Empties the caller's variable before the result is looked at, so success and refusal both
  // leave it without a value.
  text.reset();
  if (!taken.ok()) return message("Password backup non valida");
  return std::move(taken).value();
}

}  // namespace

Result<Answer> status_command(Service& service, const std::optional<Source>& open,
                            const std::optional<std::string>& origin, const std::optional<std::string>& selected_path,
                            const std::optional<std::string>& last_request_error) {
  Source source;
  // Stays false when the history is asked for by id, even if that id belongs to the open archive;
  // the failure text is then left out of the report.
  bool of_open_archive = false;
  if (origin) {
    VL_ASSIGN_OR_RETURN(source, service.history_source(*origin));
  } else if (open) {
    source = *open;
    of_open_archive = true;
  } else if (selected_path) {
    VL_ASSIGN_OR_RETURN(source, service.history_source_for_path(*selected_path));
  } else {
    return message(kOpenArchiveFirst);
  }
  VL_ASSIGN_OR_RETURN(StatusReport report, service.status(source));
  if (of_open_archive && last_request_error) report.error = *last_request_error;
  return to_json(report);
}

Result<Answer> start_command(Service& service, const std::optional<Source>& open, bool manual, std::int64_t now) {
  if (!open) return message(kOpenArchiveFirst);
  // false is a normal answer here, not a failure; only an error of the service leaves early.
  VL_ASSIGN_OR_RETURN(const bool started, service.schedule(*open, manual, now));
  return Answer(started);
}

Result<Answer> settings_command(Service& service, const std::optional<Source>& open, const Json& settings) {
  if (!open) return message(kOpenArchiveFirst);
  // Checks names and types only. A retention of 0 passes this step and is refused by configure,
  // before anything is stored.
  VL_ASSIGN_OR_RETURN(const Settings parsed, Settings::from_json(settings));
  VL_RETURN_IF_ERROR(service.configure(*open, parsed));
  return Answer(nullptr);
}

Result<Answer> folder_command(Service& service, const std::optional<Source>& open,
                            const std::optional<std::string>& folder) {
  if (!open) return message(kOpenArchiveFirst);
  VL_RETURN_IF_ERROR(service.destination(*open, folder));
  return Answer(nullptr);
}

Result<Answer> verify_command(Service& service, const std::optional<Source>& open,
                            const std::optional<std::string>& origin, const std::string& entry,
                            std::optional<std::string> password, const std::optional<std::string>& restore_to) {
  // Comes before the history is chosen, so the early returns below already find the text taken. As
  // a result, a bad password is reported even when no archive is open.
  VL_ASSIGN_OR_RETURN(const archive::SharedPassword key, backup_password(password));
  Source source;
  if (origin) {
    VL_ASSIGN_OR_RETURN(source, service.history_source(*origin));
  } else if (open) {
    source = *open;
  } else {
    return message(kOpenArchiveFirst);
  }
  VL_ASSIGN_OR_RETURN(const std::optional<std::string> restored, service.verify(source, entry, key, restore_to));
  // null means the copy was verified but not restored.
  return restored ? Answer(*restored) : Answer(nullptr);
}

// --- Commands ------------------------------------------------------------------------------------

void Commands::remember(const Status& request) {
  std::lock_guard lock(mutex_);
  // Only the outcome of the latest request counts: a success removes an older failure text, and a
  // new failure replaces it.
  if (request.ok()) {
    last_request_error_.reset();
  } else {
    last_request_error_ = request.error().text();
  }
}

std::optional<std::string> Commands::last_request_error() {
  std::lock_guard lock(mutex_);
  return last_request_error_;
}

void Commands::schedule(const Source& source, std::int64_t now) {
  const Result<bool> started = service_.schedule(source, /*manual=*/false, now);
  // A request that was not due gives false but is still a success, so it also clears an earlier
  // failure.
  remember(started.ok() ? ok_status() : Status(started.error()));
}

Result<Answer> Commands::status(const std::optional<Source>& open, const std::optional<std::string>& origin,
                              const std::optional<std::string>& selected_path) {
  // The text is copied out, and mutex_ released, before the service starts to read files; a slow
  // report does not hold up a request that has to record its outcome.
  return status_command(service_, open, origin, selected_path, last_request_error());
}

Result<Answer> Commands::start(const std::optional<Source>& open, bool manual, std::int64_t now) {
  Result<Answer> answer = start_command(service_, open, manual, now);
  // Without an open archive the request is turned down before it reaches the service, so it must
  // not overwrite what is remembered about real requests.
  if (open) remember(answer.ok() ? ok_status() : Status(answer.error()));
  return answer;
}

Result<Answer> Commands::settings(const std::optional<Source>& open, const Json& settings) {
  return settings_command(service_, open, settings);
}

Result<Answer> Commands::folder(const std::optional<Source>& open, const std::optional<std::string>& folder) {
  return folder_command(service_, open, folder);
}

Result<Answer> Commands::verify(const std::optional<Source>& open, const std::optional<std::string>& origin,
                              const std::string& entry, std::optional<std::string> password,
                              const std::optional<std::string>& restore_to) {
  return verify_command(service_, open, origin, entry, std::move(password), restore_to);
}

}  // namespace velmora::backups
