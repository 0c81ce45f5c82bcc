// Errors are values. An Error carries its full message and, optionally, the
// error it wraps and a typed payload, so that callers can test the cause
// (Is, As) while the message reads as one sentence ("read state: ...").
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace qm::errors {

class Error {
 public:
  // A new error with this message and no cause.
  explicit Error(std::string message);
  // An error whose message already contains the cause's text (built by Wrapf)
  // and which keeps the cause for Is and As.
  Error(std::string message, const Error& cause);

  // An error carrying a value that callers can find with As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    e.node_->payloadType = &typeid(T);
    return e;
  }
  template <class T>
  static Error WithPayload(std::string message, T payload, const Error& cause) {
    Error e(std::move(message), cause);
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    e.node_->payloadType = &typeid(T);
    return e;
  }

  // The error for an errno value: "<context>: <strerror>" or just the
  // strerror text when the context is empty. Errno() finds the value again.
  static Error FromErrno(int err, std::string_view context = {});

  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The wrapped error, if any.
  const Error* cause() const { return node_->cause.get(); }

  // True when this error or one it wraps is the very error `target` (an error
  // compares equal to its copies, never to another error with the same text).
  bool Is(const Error& target) const;

  // The first payload of type T in the chain, or null.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->node_->payloadType != nullptr && *e->node_->payloadType == typeid(T)) {
        return static_cast<const T*>(e->node_->payload.get());
      }
    }
    return nullptr;
  }

  // The first errno value in the chain, or 0.
  int Errno() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  std::shared_ptr<Node> node_;
};

// The errno payload, found with As<ErrnoValue>().
struct ErrnoValue {
  int value = 0;
};

template <class T = void>
using Expected = std::expected<T, Error>;

// A new error from a compile-time format.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// An error whose message is the format's output and which wraps `cause`.
// The cause's text appears where the format places it, for example
// Wrapf(err, "secure state dir {}: {}", dir, err).
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...), cause);
}

// "<context>: <cause>", wrapping the cause.
Error Wrap(const Error& cause, std::string_view context);

// Shorthands for returning failures from functions that give Expected<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... A>
std::unexpected<Error> Fail(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<A>(args)...));
}
inline std::unexpected<Error> FailErrno(int err, std::string_view context = {}) {
  return std::unexpected<Error>(Error::FromErrno(err, context));
}

// True when the chain holds ENOENT.
inline bool IsNotExist(const Error& e) { return e.Errno() == ENOENT; }

}  // namespace qm::errors

template <>
struct fmt::formatter<qm::errors::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qm::errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
