#include "internal/client/calls.h"

#include "internal/client/api.h"
#include "internal/client/records/state.h"
#include "internal/client/urlpath.h"
#include "internal/version/version.h"

namespace qm::client {

namespace {

using jsonx::Field;
using jsonx::OmitEmpty;

struct decisionBody {
  bool allow = false;
  std::optional<approver::Signature> signature;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("allow", &decisionBody::allow), Field("signature", &decisionBody::signature, OmitEmpty));
  }
};
struct errorBody {
  std::string error;
  static constexpr auto jsonFields() { return std::make_tuple(Field("error", &errorBody::error)); }
};
struct emptyBody {
  static constexpr auto jsonFields() { return std::make_tuple(); }
};
struct challengeBody {
  std::string challenge;
  static constexpr auto jsonFields() { return std::make_tuple(Field("challenge", &challengeBody::challenge)); }
};
struct signedChallenge {
  std::string challenge;
  approver::Signature signature;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("challenge", &signedChallenge::challenge), Field("signature", &signedChallenge::signature));
  }
};
struct vouchBody {
  std::string challenge, fingerprint, machineId;
  approver::Signature signature;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("challenge", &vouchBody::challenge), Field("fingerprint", &vouchBody::fingerprint),
                           Field("machineId", &vouchBody::machineId), Field("signature", &vouchBody::signature));
  }
};
struct remoteBody {
  std::string remoteId;
  static constexpr auto jsonFields() { return std::make_tuple(Field("remoteId", &remoteBody::remoteId)); }
};
struct clipText {
  std::string text;
  static constexpr auto jsonFields() { return std::make_tuple(Field("text", &clipText::text)); }
};
struct clipImage {
  jsonx::Bytes image;
  static constexpr auto jsonFields() { return std::make_tuple(Field("image", &clipImage::image)); }
};
struct sessionBody {
  std::string id, state, viewer;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("id", &sessionBody::id), Field("state", &sessionBody::state),
                           Field("viewer", &sessionBody::viewer));
  }
};
struct sessionAnswer {
  bool end = false;
  std::string reason;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("end", &sessionAnswer::end), Field("reason", &sessionAnswer::reason));
  }
};

// A call on the node's registration; fails before any request without one.
template <class Fn>
auto withNode(const std::string& stateDir, Fn fn) -> decltype(fn(std::declval<NodeAPI&>())) {
  auto n = nodeAPI(stateDir);
  if (!n) return std::unexpected(n.error());
  return fn(*n);
}

template <class T>
errors::Expected<T> getAs(const task::Context& ctx, const std::string& stateDir, const std::string& path) {
  return withNode(stateDir, [&](NodeAPI& n) -> errors::Expected<T> {
    T out{};
    if (auto r = n.api.get(ctx, path, n.token, out); !r) return std::unexpected(r.error());
    return out;
  });
}

template <class Body>
errors::Expected<void> postOnly(const task::Context& ctx, const std::string& stateDir, const std::string& path,
                                const Body& body) {
  return withNode(stateDir, [&](NodeAPI& n) { return n.api.post(ctx, path, n.token, body); });
}

template <class T, class Body>
errors::Expected<T> postFor(const task::Context& ctx, const std::string& stateDir, const std::string& path,
                            const Body& body) {
  return withNode(stateDir, [&](NodeAPI& n) -> errors::Expected<T> {
    T out{};
    if (auto r = n.api.post(ctx, path, n.token, body, out); !r) return std::unexpected(r.error());
    return out;
  });
}

std::string requestPath(const std::string& id) { return "/machine/agent-requests/" + pathSegment(id); }

}  // namespace

errors::Expected<agents::Job> FetchLocalJob(const task::Context& ctx, const std::string& stateDir,
                                              const std::string& jobID, const std::string& from) {
  std::string path = "/machine/jobs/" + pathSegment(jobID);
  if (!from.empty()) path += "?from=" + queryValue(from);
  return getAs<agents::Job>(ctx, stateDir, path);
}

errors::Expected<void> ReportJob(const task::Context& ctx, const std::string& stateDir, const std::string& jobID,
                                 const agents::Result& result) {
  return postOnly(ctx, stateDir, "/machine/jobs/" + pathSegment(jobID) + "/result", result);
}

errors::Expected<agents::LocalRequest> RequestLocalJob(const task::Context& ctx, const std::string& stateDir,
                                               const agents::NewLocalRequest& req) {
  return postFor<agents::LocalRequest>(ctx, stateDir, "/machine/agent-requests", req);
}

errors::Expected<agents::LocalRequest> GetLocalRequest(const task::Context& ctx, const std::string& stateDir,
                                               const std::string& id) {
  return getAs<agents::LocalRequest>(ctx, stateDir, requestPath(id));
}

errors::Expected<void> DecideLocalRequest(const task::Context& ctx, const std::string& stateDir, const std::string& id,
                                          bool allow, const std::optional<approver::Signature>& sig) {
  return postOnly(ctx, stateDir, requestPath(id) + "/decision", decisionBody{allow, sig});
}

errors::Expected<void> CancelLocalRequest(const task::Context& ctx, const std::string& stateDir,
                                          const std::string& id, const std::string& reason) {
  return postOnly(ctx, stateDir, requestPath(id) + "/cancel", errorBody{reason});
}

errors::Expected<agents::ApproverStatus> GetApprover(const task::Context& ctx, const std::string& stateDir) {
  return getAs<agents::ApproverStatus>(ctx, stateDir, "/machine/approver-key");
}

errors::Expected<void> SetApprover(const task::Context& ctx, const std::string& stateDir, jsonx::Bytes publicKey,
                                   std::string format) {
  return postOnly(ctx, stateDir, "/machine/approver-key", approver::MakeKey(std::move(publicKey), std::move(format)));
}

errors::Expected<void> RemoveApprover(const task::Context& ctx, const std::string& stateDir) {
  return postOnly(ctx, stateDir, "/machine/approver-key/remove", emptyBody{});
}

errors::Expected<std::string> ApproverChallenge(const task::Context& ctx, const std::string& stateDir) {
  auto r = postFor<challengeBody>(ctx, stateDir, "/machine/approver/challenge", emptyBody{});
  if (!r) return std::unexpected(r.error());
  return r->challenge;
}

errors::Expected<void> DeviceOnlyOff(const task::Context& ctx, const std::string& stateDir,
                                     const std::string& challenge, const approver::Signature& sig) {
  return postOnly(ctx, stateDir, "/machine/agent-settings/device-only-off", signedChallenge{challenge, sig});
}

errors::Expected<std::vector<agents::PendingApprover>> PendingApprovers(const task::Context& ctx,
                                                                const std::string& stateDir) {
  return getAs<std::vector<agents::PendingApprover>>(ctx, stateDir, "/machine/approver/pending");
}

errors::Expected<void> VouchApprover(const task::Context& ctx, const std::string& stateDir,
                                     const std::string& machineID, const std::string& fingerprint,
                                     const std::string& challenge, const approver::Signature& sig) {
  return postOnly(ctx, stateDir, "/machine/approver/vouch", vouchBody{challenge, fingerprint, machineID, sig});
}

errors::Expected<RemoteHost> LinkRemote(const task::Context& ctx, const std::string& stateDir,
                                        const std::string& remoteID) {
  auto n = nodeAPI(stateDir);
  if (!n) {
    if (n.error().Is(ErrNotLoggedIn)) return errors::Fail("not logged in: run `{} up` first", version::kProgramName);
    return std::unexpected(n.error());
  }
  RemoteHost out;
  if (auto r = n->api.post(ctx, "/machine/remote-link", n->token, remoteBody{remoteID}, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

errors::Expected<void> ReportClip(const task::Context& ctx, const std::string& stateDir, const std::string& text,
                                  const jsonx::Bytes& image) {
  if (!image.empty()) return postOnly(ctx, stateDir, "/machine/clipboard", clipImage{image});
  return postOnly(ctx, stateDir, "/machine/clipboard", clipText{text});
}

errors::Expected<drop::WebClip> FetchWebClip(const task::Context& ctx, const std::string& stateDir, const std::string& id) {
  return getAs<drop::WebClip>(ctx, stateDir, "/machine/clipboard/" + pathSegment(id));
}

errors::Expected<void> ReportDrop(const task::Context& ctx, const std::string& stateDir, const drop::DropReport& drop) {
  return postOnly(ctx, stateDir, "/machine/drops", drop);
}

errors::Expected<std::string> ReportRemoteSession(const task::Context& ctx, const std::string& stateDir,
                                                  const std::string& id, const std::string& viewer,
                                                  const std::string& state) {
  auto r = postFor<sessionAnswer>(ctx, stateDir, "/machine/remote-session", sessionBody{id, state, viewer});
  if (!r) return std::unexpected(r.error());
  if (r->end && r->reason.empty()) return std::string("admin");
  return r->reason;
}

errors::Expected<std::unique_ptr<terminal::Conn>> DialTerminal(const task::Context& ctx, const std::string& stateDir,
                                                               const std::string& sessionID,
                                                               const terminal::DialOptions& opts) {
  auto st = LoadState(stateDir);
  if (st.error) return std::unexpected(*st.error);
  if (!st.exists || st.value.nodeToken.empty()) return errors::Fail(ErrNotLoggedIn);
  return terminal::Dial(ctx, st.value.serverUrl, st.value.nodeToken, sessionID, opts);
}

}  // namespace qm::client
