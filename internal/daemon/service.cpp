#include "internal/daemon/service.h"

#include <fmt/format.h>

namespace qm::daemon {

const errors::Error ErrAlreadyLoggedIn("already logged in");

errors::Error WithStatus(int code, std::string message) {
  return errors::Error::WithPayload(std::move(message), HTTPStatus{code});
}

errors::Error NotAvailable(std::string_view what) {
  return WithStatus(409, fmt::format("{} isn't available on this service yet", what));
}

errors::Expected<CertPair> Service::MachineCert(const task::Context&) {
  return std::unexpected(NotAvailable("machine certificates"));
}

errors::Expected<jsonx::Raw> Service::GetLock(const task::Context&) {
  return std::unexpected(NotAvailable("device signing"));
}

Service::LockInitResult Service::LockInit(const task::Context&, const std::vector<std::string>&) {
  return {{}, {}, NotAvailable("device signing")};
}

errors::Expected<std::vector<std::string>> Service::LockChangeKeys(const task::Context&,
                                                                   const std::vector<std::string>&, bool) {
  return std::unexpected(NotAvailable("device signing"));
}

errors::Expected<std::vector<std::string>> Service::LockSign(const task::Context&, const std::vector<std::string>&) {
  return std::unexpected(NotAvailable("device signing"));
}

errors::Expected<void> Service::LockDisable(const task::Context&, const std::string&) {
  return std::unexpected(NotAvailable("device signing"));
}

errors::Expected<jsonx::Raw> Service::LockdownStatus() { return std::unexpected(NotAvailable("lockdown")); }

errors::Expected<jsonx::Raw> Service::LockdownOn(bool, const std::vector<std::string>&) {
  return std::unexpected(NotAvailable("lockdown"));
}

errors::Expected<jsonx::Raw> Service::LockdownConfirm() { return std::unexpected(NotAvailable("lockdown")); }

errors::Expected<jsonx::Raw> Service::LockdownOff() { return std::unexpected(NotAvailable("lockdown")); }

errors::Expected<jsonx::Raw> Service::EmergencyRotate() { return std::unexpected(NotAvailable("the emergency key")); }

errors::Expected<UpdateStatus> Service::CheckUpdate(const task::Context&) {
  return std::unexpected(NotAvailable("self-update"));
}

errors::Expected<UpdateStatus> Service::ApplyUpdate() { return std::unexpected(NotAvailable("self-update")); }

errors::Expected<std::vector<client::Entry>> Service::BootEntries() {
  return std::unexpected(NotAvailable("choosing a boot entry"));
}

}  // namespace qm::daemon
