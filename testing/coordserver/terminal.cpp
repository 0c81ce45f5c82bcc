#include "testing/coordserver/terminal.h"

#include <algorithm>
#include <thread>

#include "internal/jsonx/jsonx.h"
#include "internal/netio/upgrade_client.h"
#include "internal/text/text.h"
#include "testing/coordserver/impl.h"

namespace qm::coordtest {

using netio::Request;
using netio::Response;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUpgrade = "quillmere-terminal";
constexpr auto kMachineWait = 30s;

bool sameWord(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Copies from one stream to the other until either fails.
void pump(const task::Context& ctx, netio::Stream& from, netio::Stream& to) {
  std::uint8_t buf[16384];
  for (;;) {
    auto n = from.Read(ctx, buf);
    if (!n) return;
    if (!to.Write(ctx, std::span(buf, *n))) return;
  }
}

}  // namespace

// One session: the machine's stream once it has dialed in, and whether the
// relay is over.
struct terminalSession {
  std::string nodeID;
  std::unique_ptr<netio::Stream> machine;  // under Impl::mu
  bool over = false;                       // under Impl::mu
};

Response Server::Impl::handleDashboard(const task::Context&, const Request& req) {
  auto seg = splitPath(req.Path());
  if (seg.size() != 3 || seg[1] != "terminal" || req.method != "GET") return errorResponse(404, "not found");
  if (!sameWord(req.Get("Upgrade"), kUpgrade)) return errorResponse(400, "expected an upgrade");
  std::string nodeID(seg[2]);
  auto s = std::make_shared<terminalSession>();
  s->nodeID = nodeID;
  std::string sid;
  {
    std::lock_guard lock(mu);
    auto it = nodes.find(nodeID);
    if (it == nodes.end() || it->second.info.removed) return errorResponse(404, "no such machine");
    if (!it->second.info.lastRequest.terminal) return errorResponse(403, "terminal sessions are off on this machine");
    sid = "t" + randomHex(8);
    terminals[sid] = s;
    addNodeFeatureLocked(nodeID, "terminal:" + sid);
    bumpLocked();
  }
  Response r(101);
  r.Set("Upgrade", kUpgrade).Set("Connection", "Upgrade");
  auto self = shared_from_this();
  r.upgrade = [self, s, sid](const task::Context& ctx, std::unique_ptr<netio::Stream> dash) {
    std::unique_lock lock(self->mu);
    self->waitLocked(lock, ctx, task::SteadyClock::now() + kMachineWait, [&] { return s->machine != nullptr; });
    netio::Stream* machine = s->machine.get();
    lock.unlock();
    if (machine != nullptr) {
      std::thread back([&] {
        pump(ctx, *machine, *dash);
        dash->Close();
        machine->Close();
      });
      pump(ctx, *dash, *machine);
      dash->Close();
      machine->Close();
      back.join();
    }
    dash->Close();
    lock.lock();
    s->over = true;
    self->terminals.erase(sid);
    self->dropNodeFeatureLocked(s->nodeID, "terminal:" + sid);
    self->bumpLocked();
  };
  return r;
}

std::optional<Response> Server::Impl::machineTerminalLocked(const Request& req, const std::string& nodeID,
                                                            const std::string& sid) {
  auto it = terminals.find(sid);
  if (it == terminals.end()) return errorResponse(404, "no such terminal session");
  auto s = it->second;
  if (s->nodeID != nodeID) return errorResponse(403, "not this machine's session");
  if (s->machine != nullptr) return errorResponse(409, "the machine is connected already");
  if (!sameWord(req.Get("Upgrade"), kUpgrade)) return errorResponse(400, "expected an upgrade");
  Response r(101);
  r.Set("Upgrade", kUpgrade).Set("Connection", "Upgrade");
  auto self = shared_from_this();
  r.upgrade = [self, s](const task::Context& ctx, std::unique_ptr<netio::Stream> stream) {
    auto reg = ctx.OnDone([self] {
      std::lock_guard l(self->mu);
      self->cv.notify_all();
    });
    std::unique_lock lock(self->mu);
    s->machine = std::move(stream);
    self->cv.notify_all();
    // The stream stays the server's until the relay is over.
    self->cv.wait(lock, [&] { return s->over || ctx.Done(); });
    if (s->machine) s->machine->Close();
  };
  return r;
}

errors::Expected<std::unique_ptr<terminal::Conn>> OpenDashboardTerminal(const task::Context& ctx,
                                                                        const std::string& serverURL,
                                                                        const std::string& nodeID,
                                                                        const terminal::Start& start) {
  auto t = terminal::ParseTarget(serverURL, nodeID);
  if (!t) return std::unexpected(t.error());
  netio::UpgradeRequest req;
  req.host = t->host;
  req.port = t->port;
  req.target = "/dashboard/terminal/" + nodeID;
  req.headers = {{"Host", t->hostHeader}, {"Upgrade", std::string(kUpgrade)}, {"Connection", "Upgrade"}};
  req.maxBody = 512;
  auto resp = netio::DialUpgrade(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 101) {
    std::string msg(text::TrimSpace(resp->body));
    return errors::Fail(errors::Error::WithPayload(fmt::format("dashboard: refused ({}): {}", resp->status, msg),
                                                   terminal::RefusedError{resp->status, msg}));
  }
  auto c = std::make_unique<terminal::Conn>(std::move(resp->stream), ctx.Clock());
  auto body = jsonx::Marshal(start);
  if (!body) return std::unexpected(body.error());
  if (auto w = c->Write(terminal::FrameType::Start, terminal::Bytes(*body)); !w) return std::unexpected(w.error());
  return c;
}

}  // namespace qm::coordtest
