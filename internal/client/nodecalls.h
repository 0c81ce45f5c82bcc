// The small request helpers of the node's feature calls to the coordination
// server: each reads the server and the node token from the node state of
// stateDir at the call and fails before any request when the machine is not
// logged in.
#pragma once

#include <string>
#include <utility>

#include "internal/client/api.h"
#include "internal/errors/errors.h"
#include "internal/task/context.h"

namespace qm::client {

// fn on an api for the node's registration.
template <class Fn>
auto WithNode(const std::string& stateDir, Fn fn) -> decltype(fn(std::declval<NodeAPI&>())) {
  auto n = nodeAPI(stateDir);
  if (!n) return std::unexpected(n.error());
  return fn(*n);
}

// GET path, decoded as T.
template <class T>
errors::Expected<T> NodeGet(const task::Context& ctx, const std::string& stateDir, const std::string& path) {
  return WithNode(stateDir, [&](NodeAPI& n) -> errors::Expected<T> {
    T out{};
    if (auto r = n.api.get(ctx, path, n.token, out); !r) return std::unexpected(r.error());
    return out;
  });
}

// POST body to path; the answer's body is not read.
template <class Body>
errors::Expected<void> NodePost(const task::Context& ctx, const std::string& stateDir, const std::string& path,
                                const Body& body) {
  return WithNode(stateDir, [&](NodeAPI& n) { return n.api.post(ctx, path, n.token, body); });
}

// POST body to path, the answer decoded as T.
template <class T, class Body>
errors::Expected<T> NodePostFor(const task::Context& ctx, const std::string& stateDir, const std::string& path,
                                const Body& body) {
  return WithNode(stateDir, [&](NodeAPI& n) -> errors::Expected<T> {
    T out{};
    if (auto r = n.api.post(ctx, path, n.token, body, out); !r) return std::unexpected(r.error());
    return out;
  });
}

}  // namespace qm::client
