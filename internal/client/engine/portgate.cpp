#include "internal/client/engine/portgate.h"

#include <map>
#include <memory>
#include <utility>

#include "internal/task/mutex.h"

namespace qm::client {

namespace {

// One question at a time on the kept socket.
struct kernelAsker {
  task::Mutex mu;
  sockowner::Diag diag QM_GUARDED_BY(mu);
};

}  // namespace

receiverLookup kernelReceiver() {
  auto k = std::make_shared<kernelAsker>();
  return [k](sockowner::Proto proto, const sockowner::Endpoint& at) -> errors::Expected<std::optional<uid_t>> {
    task::MutexLock lock(k->mu);
    auto sock = k->diag.Receiver(proto, at);
    if (!sock) return std::unexpected(sock.error());
    if (!*sock) return std::optional<uid_t>();
    return std::optional<uid_t>((**sock).uid);
  };
}

namespace {

struct gateState {
  std::uint32_t self = 0;
  std::array<std::uint8_t, 4> selfBytes{};
  std::function<std::optional<uid_t>()> owner;
  const clock::Clock* clk = nullptr;
  logger::Logf logf;
  receiverLookup lookup;

  struct known {
    std::optional<uid_t> uid;
    clock::MonoTime until;
  };
  task::Mutex mu;
  std::map<std::pair<std::uint8_t, std::uint16_t>, known> ports QM_GUARDED_BY(mu);

  // The receiving user of a port: remembered for kPortOwnerTTL when a
  // socket was found; no socket is looked up again at the next flow.
  errors::Expected<std::optional<uid_t>> receiver(std::uint8_t proto, std::uint16_t port) {
    const auto key = std::pair{proto, port};
    const clock::MonoTime now = clk->MonoNow();
    {
      task::MutexLock lock(mu);
      if (auto it = ports.find(key); it != ports.end()) {
        if (now < it->second.until) return it->second.uid;
        ports.erase(it);
      }
    }
    sockowner::Endpoint at;
    std::copy(selfBytes.begin(), selfBytes.end(), at.addr.begin());
    at.port = port;
    auto uid = lookup(proto == kProtoTCP ? sockowner::Proto::kTCP : sockowner::Proto::kUDP, at);
    if (uid && *uid) {
      task::MutexLock lock(mu);
      ports[key] = known{*uid, now + kPortOwnerTTL};
    }
    return uid;
  }

  bool admit(std::uint8_t proto, std::uint32_t dst, std::uint16_t port) {
    if (dst != self) return true;
    auto uid = receiver(proto, port);
    if (!uid) {
      logf("inbound {} port {}: who receives it: {}; letting it through", protoName(proto), port, uid.error());
      return true;
    }
    if (!*uid || **uid == 0) return true;
    auto o = owner ? owner() : std::nullopt;
    if (o && *o == **uid) return true;
    return false;
  }
};

}  // namespace

portGate ownerGate(netaddr::Addr self, std::function<std::optional<uid_t>()> owner, const clock::Clock* clk,
                   logger::Logf logf, receiverLookup lookup) {
  auto st = std::make_shared<gateState>();
  st->selfBytes = self.As4();
  st->self = (std::uint32_t{st->selfBytes[0]} << 24) | (std::uint32_t{st->selfBytes[1]} << 16) |
             (std::uint32_t{st->selfBytes[2]} << 8) | st->selfBytes[3];
  st->owner = std::move(owner);
  st->clk = clk;
  st->logf = std::move(logf);
  st->lookup = lookup ? std::move(lookup) : kernelReceiver();
  return [st](std::uint8_t proto, std::uint32_t dst, std::uint16_t port) { return st->admit(proto, dst, port); };
}

}  // namespace qm::client
