#include "internal/client/engine/portgate.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/clock/clock.h"

namespace qm::client {
namespace {

using namespace std::chrono_literals;

std::uint32_t v4(std::string_view s) {
  auto b = netaddr::Addr::Parse(s).value().As4();
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// New flows to the node's address reach root's and the owner's sockets;
// another user's socket on the port is refused, a port without one is left
// to the host, and the receiving user is looked up again once its moment
// has passed.
TEST(OwnerGate, OnlyRootAndTheOwnerReceiveNewFlows) {
  clock::FakeClock clk;
  std::map<std::pair<sockowner::Proto, std::uint16_t>, uid_t> sockets = {
      {{sockowner::Proto::kTCP, 53}, 0},
      {{sockowner::Proto::kUDP, 53}, 0},
      {{sockowner::Proto::kTCP, 41115}, 1000},
      {{sockowner::Proto::kTCP, 41119}, 1001},
      {{sockowner::Proto::kUDP, 41119}, 1001},
  };
  int lookups = 0;
  bool broken = false;
  receiverLookup lookup = [&](sockowner::Proto proto,
                              const sockowner::Endpoint& at) -> errors::Expected<std::optional<uid_t>> {
    lookups++;
    EXPECT_EQ(at.addr[0], 100);
    EXPECT_EQ(at.addr[3], 5);
    if (broken) return errors::Fail("no socket diagnostics");
    auto it = sockets.find({proto, at.port});
    if (it == sockets.end()) return std::optional<uid_t>();
    return std::optional<uid_t>(it->second);
  };
  std::optional<uid_t> owner = 1000;
  logger::Recorder log;
  auto gate = ownerGate(netaddr::Addr::Parse("100.64.0.5").value(), [&] { return owner; }, &clk, log.logf(), lookup);
  const std::uint32_t self = v4("100.64.0.5");
  struct Case {
    std::uint8_t proto;
    std::uint16_t port;
    bool admitted;
  } cases[] = {
      {kProtoTCP, 53, true},    {kProtoUDP, 53, true},     {kProtoTCP, 41115, true},
      {kProtoTCP, 41119, false}, {kProtoUDP, 41119, false}, {kProtoTCP, 8080, true},
  };
  for (const auto& c : cases) EXPECT_EQ(gate(c.proto, self, c.port), c.admitted) << int(c.proto) << " " << c.port;
  // Another address (a route this node forwards for) is none of its business.
  EXPECT_TRUE(gate(kProtoTCP, v4("10.1.0.5"), 41119));

  // Found sockets are remembered for their moment; a port without one is
  // asked again.
  lookups = 0;
  EXPECT_FALSE(gate(kProtoTCP, self, 41119));
  EXPECT_TRUE(gate(kProtoTCP, self, 8080));
  EXPECT_EQ(lookups, 1);
  sockets[{sockowner::Proto::kTCP, 41119}] = 0;
  clk.Advance(kPortOwnerTTL - 1ns);
  EXPECT_FALSE(gate(kProtoTCP, self, 41119));
  clk.Advance(1ns);
  EXPECT_TRUE(gate(kProtoTCP, self, 41119));

  // The owner is asked at each decision; without one only root's sockets.
  owner.reset();
  clk.Advance(kPortOwnerTTL);
  EXPECT_FALSE(gate(kProtoTCP, self, 41115));
  owner = 1001;
  EXPECT_TRUE(gate(kProtoUDP, self, 41119));

  // A lookup that fails lets the flow through, and says so.
  broken = true;
  clk.Advance(kPortOwnerTTL);
  EXPECT_TRUE(gate(kProtoTCP, self, 41115));
  EXPECT_TRUE(log.Contains("inbound tcp port 41115: who receives it: no socket diagnostics; letting it through"));
}

}  // namespace
}  // namespace qm::client
