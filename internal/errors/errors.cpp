#include "internal/errors/errors.h"

#include <cerrno>
#include <cstring>

namespace qm::errors {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error::Error(std::string message, const Error& cause) : Error(std::move(message)) {
  node_->cause = std::make_shared<const Error>(cause);
}

Error Error::FromErrno(int err, std::string_view context) {
  std::string text = std::strerror(err);
  // Messages are lower-case sentences: "no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return WithPayload(std::move(text), ErrnoValue{err});
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

int Error::Errno() const {
  const auto* p = As<ErrnoValue>();
  return p != nullptr ? p->value : 0;
}

Error Wrap(const Error& cause, std::string_view context) {
  return Error(fmt::format("{}: {}", context, cause.message()), cause);
}

}  // namespace qm::errors
