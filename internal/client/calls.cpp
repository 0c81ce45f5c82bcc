#include "internal/client/calls.h"

#include "internal/client/api.h"
#include "internal/client/nodecalls.h"
#include "internal/client/records/state.h"
#include "internal/client/urlpath.h"
#include "internal/version/version.h"

namespace qm::client {

namespace {

using jsonx::Field;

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

}  // namespace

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
  if (!image.empty()) return NodePost(ctx, stateDir, "/machine/clipboard", clipImage{image});
  return NodePost(ctx, stateDir, "/machine/clipboard", clipText{text});
}

errors::Expected<drop::WebClip> FetchWebClip(const task::Context& ctx, const std::string& stateDir, const std::string& id) {
  return NodeGet<drop::WebClip>(ctx, stateDir, "/machine/clipboard/" + pathSegment(id));
}

errors::Expected<void> ReportDrop(const task::Context& ctx, const std::string& stateDir, const drop::DropReport& drop) {
  return NodePost(ctx, stateDir, "/machine/drops", drop);
}

errors::Expected<std::string> ReportRemoteSession(const task::Context& ctx, const std::string& stateDir,
                                                  const std::string& id, const std::string& viewer,
                                                  const std::string& state) {
  auto r = NodePostFor<sessionAnswer>(ctx, stateDir, "/machine/remote-session", sessionBody{id, state, viewer});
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
