/*
 * Gives the backup port its two behaviours. The base class answers the five backup commands with
 * one coded storage error, whatever the arguments, while the private subclass passes each call
 * unchanged to a single backups::Commands object. Callers get that subclass through the factory at
 * the end and see it only as a BackupPort. Its destructor waits for running backups before the
 * object they work with is destroyed.
 */
#include "backend/backup_port.h"

#include "backups/commands.h"
#include "main/diagnostics.h"

namespace velmora::backend {
namespace {

// Shared by the five base commands so that their answers cannot drift apart; the Error converts to
// a failed Result at each return.
Error unavailable() { return Error::message(diagnostics::coded(diagnostics::Code::kStorageUnknown)); }

}  // namespace

Result<backups::Answer> BackupPort::status(const std::optional<backups::Source>&, const std::optional<std::string>&,
                                           const std::optional<std::string>&) {
  return unavailable();
}
Result<backups::Answer> BackupPort::start(const std::optional<backups::Source>&, bool) { return unavailable(); }
Result<backups::Answer> BackupPort::settings(const std::optional<backups::Source>&, const Json&) {
  return unavailable();
}
Result<backups::Answer> BackupPort::folder(const std::optional<backups::Source>&, const std::optional<std::string>&) {
  return unavailable();
}
Result<backups::Answer> BackupPort::verify(const std::optional<backups::Source>&, const std::optional<std::string>&,
                                           const std::string&, const std::optional<std::string>&,
                                           const std::optional<std::string>&) {
  return unavailable();
}

namespace {

// Overrides every virtual method of the base. One left out would still compile and quietly fall
// back to the base's no-op, empty plan or coded error.
class ServicePort : public BackupPort {
 public:
  explicit ServicePort(const std::string& private_dir) : commands_(backups::Service(private_dir)) {}
  // A run works on a thread of its own; one that outlived its port would still be copying and
  // writing the catalog while the process tears down what it uses.
  ~ServicePort() override { commands_.wait_idle(); }
  ServicePort(const ServicePort&) = delete;
  ServicePort& operator=(const ServicePort&) = delete;

  void schedule(const backups::Source& source) override { commands_.schedule(source); }
  // The plan returned here is what install_plan later takes; the port keeps no copy between the
  // two calls.
  Result<backups::Plan> protect_history(const backups::Source& source) override {
    return commands_.protect_history(source);
  }
  Status install_plan(const backups::Source& source, const backups::Plan& plan) override {
    return commands_.install_plan(source, plan);
  }
  void wait_idle() override { commands_.wait_idle(); }

  // An absent source is passed on as it is, so the answer for that case is decided by the commands
  // object, not here.
  Result<backups::Answer> status(const std::optional<backups::Source>& source,
                                 const std::optional<std::string>& origin,
                                 const std::optional<std::string>& selected_path) override {
    return commands_.status(source, origin, selected_path);
  }
  Result<backups::Answer> start(const std::optional<backups::Source>& source, bool manual) override {
    return commands_.start(source, manual);
  }
  Result<backups::Answer> settings(const std::optional<backups::Source>& source, const Json& settings) override {
    return commands_.settings(source, settings);
  }
  Result<backups::Answer> folder(const std::optional<backups::Source>& source,
                                 const std::optional<std::string>& folder) override {
    return commands_.folder(source, folder);
  }
  Result<backups::Answer> verify(const std::optional<backups::Source>& source,
                                 const std::optional<std::string>& origin, const std::string& entry,
                                 const std::optional<std::string>& password,
                                 const std::optional<std::string>& restore_to) override {
    return commands_.verify(source, origin, entry, password, restore_to);
  }

 private:
  // Members are destroyed after the destructor's body, so this is still whole while the wait there
  // blocks.
  backups::Commands commands_;
};

}  // namespace

// Each call builds a separate port with its own service. The last shared_ptr released runs the
// destructor, so that release can block until a run ends.
std::shared_ptr<BackupPort> service_port(const std::string& private_dir) {
  return std::make_shared<ServicePort>(private_dir);
}

}  // namespace velmora::backend
