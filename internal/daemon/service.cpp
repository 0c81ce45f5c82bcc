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

}  // namespace qm::daemon
