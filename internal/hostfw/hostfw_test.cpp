#include "internal/hostfw/hostfw.h"

#include <gtest/gtest.h>

namespace qm::hostfw {
namespace {

TEST(HostFirewallTest, SocketfilterfwOutputs) {
  struct Case {
    std::string_view out;
    std::optional<bool> on;
  };
  const Case cases[] = {
      {"Firewall is enabled. (State = 1)\n", true},
      {"Firewall is blocking all non-essential incoming connections. (State = 2)\n", true},
      {"Firewall is disabled. (State = 0)\n", false},
      {"Firewall is enabled.\n", true},
      {"Firewall is disabled.\n", false},
      {"something else\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSocketfilterfw(c.out), c.on) << c.out;
}

TEST(HostFirewallTest, NftablesRulesets) {
  const std::string meta = R"({"metainfo":{"version":"1.0.6"}})";
  auto ruleset = [&](std::string items) { return R"({"nftables":[)" + meta + items + "]}"; };
  const std::string inputAccept =
      R"(,{"chain":{"family":"inet","table":"filter","name":"input","type":"filter","hook":"input","prio":0,"policy":"accept"}})";
  struct Case {
    const char* name;
    std::string json;
    std::optional<bool> on;
  };
  const Case cases[] = {
      {"empty ruleset", ruleset(""), false},
      {"input chain accepting all", ruleset(inputAccept), false},
      {"input policy drop",
       ruleset(R"(,{"chain":{"family":"inet","table":"filter","name":"input","hook":"input","policy":"drop"}})"), true},
      {"a rule that drops",
       ruleset(inputAccept +
               R"(,{"rule":{"family":"inet","table":"filter","chain":"input","expr":[{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":22}},{"drop":null}]}})"),
       true},
      {"a rule that rejects",
       ruleset(inputAccept + R"(,{"rule":{"family":"inet","table":"filter","chain":"input","expr":[{"reject":null}]}})"),
       true},
      {"a drop on the forward hook only",
       ruleset(R"(,{"chain":{"family":"inet","table":"filter","name":"fwd","hook":"forward","policy":"drop"}})"), false},
      {"the service's own table does not count",
       ruleset(R"(,{"chain":{"family":"inet","table":"quillmere","name":"input","hook":"input","policy":"drop"}})"),
       false},
      {"not JSON", "table inet filter {", std::nullopt},
      {"no ruleset", "{}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNftRuleset(c.json, "quillmere"), c.on) << c.name;
}

TEST(HostFirewallTest, DetectThroughTheRunner) {
  command::FakeRunner r;
  r.On({"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"}, {.out = "(State = 2)"});
  State s = DetectDarwin(task::Context(), r);
  EXPECT_TRUE(s.known && s.on && s.kind == "macos");
  r.On({"nft", "--json", "list", "ruleset"}, {.out = R"({"nftables":[]})"});
  s = DetectLinux(task::Context(), r, "quillmere");
  EXPECT_TRUE(s.known && !s.on && s.kind == "nftables");
  r.On({"nft", "--json", "list", "ruleset"}, {.exitCode = 1});
  EXPECT_FALSE(DetectLinux(task::Context(), r, "quillmere").known);
}

}  // namespace
}  // namespace qm::hostfw
