// Fuzz target for the inputs lockdown takes from outside: knock datagrams,
// typed emergency keys, allowed-port texts and interface names that reach
// the ruleset.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "internal/lockdown/key.h"
#include "internal/lockdown/ruleset.h"
#include "internal/lockdown/verifier.h"

using namespace qm::lockdown;

namespace {

std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  std::string text(reinterpret_cast<const char*>(data), size);

  // A knock under a fixed key never passes without its MAC.
  Key key{};
  const auto now = qm::clock::Time::Unix(1700000000);
  Verifier v(key, now.Add(-kStartDelay));
  if (v.Check(in, qm::netaddr::Addr::V4(192, 0, 2, 1), now)) {
    if (size != 74) std::abort();
    auto mac = knockMAC(key, in.first(42));
    if (!std::equal(mac.begin(), mac.end(), in.begin() + 42)) std::abort();
  }

  // A key that parses formats back to a text that parses to it.
  if (auto k = ParseKey(text); k) {
    auto again = ParseKey(FormatKey(*k));
    if (!again || *again != *k) std::abort();
  }

  // Accepted ports make a ruleset; an accepted interface name adds no line.
  if (auto ports = ParseAllow({text}); ports) {
    for (const Port& p : *ports) {
      if (p.Num < 1 || p.Num > 65535 || (p.Proto != "tcp" && p.Proto != "udp")) std::abort();
    }
    if (!Ruleset(Config{.Allow = *ports})) std::abort();
  }
  auto base = Ruleset(Config{.Bridges = {"br0"}});
  auto named = Ruleset(Config{.Iface = text, .Bridges = {text}});
  if (named && (lines(*named) != lines(*base) || text.find_first_of("\"\\\n") != std::string::npos)) std::abort();
  return 0;
}
