#include "internal/daemon/service.h"

#include <fmt/format.h>

#include "internal/jsonx/jsonx.h"

namespace qm::daemon {

const errors::Error ErrAlreadyLoggedIn("already logged in");

errors::Error WithStatus(int code, std::string message) {
  return errors::Error::WithPayload(std::move(message), HTTPStatus{code});
}

errors::Error NotAvailable(std::string_view what) {
  return WithStatus(409, fmt::format("{} isn't available on this service yet", what));
}

errors::Expected<std::string> Service::StatusText() { return jsonx::Marshal(Status()); }

namespace {

template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  for (auto& v : from) to.push_back(std::move(v));
}

}  // namespace

void Hooks::Add(Hooks more) {
  append(onStatus, more.onStatus);
  append(afterStatus, more.afterStatus);
  append(onWorkStopped, more.onWorkStopped);
  append(onTerminalOff, more.onTerminalOff);
  append(onStart, more.onStart);
  append(startTasks, more.startTasks);
  if (more.security) security = std::move(more.security);
  if (more.updateStatus) updateStatus = std::move(more.updateStatus);
  if (more.agentRequests) agentRequests = std::move(more.agentRequests);
}

}  // namespace qm::daemon
