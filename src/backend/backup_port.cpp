#include "backend/backup_port.h"

#include "main/diagnostics.h"

namespace velmora::backend {
namespace {

Error unavailable() { return Error::message(diagnostics::coded(diagnostics::Code::kStorageUnknown)); }

}  // namespace

Result<Json> BackupPort::status(const std::optional<backups::Source>&, const std::optional<std::string>&) {
  return unavailable();
}
Result<Json> BackupPort::start(const std::optional<backups::Source>&, bool) { return unavailable(); }
Result<Json> BackupPort::settings(const std::optional<backups::Source>&, const Json&) { return unavailable(); }
Result<Json> BackupPort::folder(const std::optional<backups::Source>&, const std::optional<std::string>&) {
  return unavailable();
}
Result<Json> BackupPort::verify(const std::optional<backups::Source>&, const std::optional<std::string>&,
                                const std::string&, const std::optional<std::string>&,
                                const std::optional<std::string>&) {
  return unavailable();
}

}  // namespace velmora::backend
