// mapdecode: the CPU time of decoding a network map of N peers (as the
// coordination server sends it: name, keys, address, one endpoint, times)
// the way the map loop does (jsonx::Unmarshal, straight into the records),
// beside decoding it through the JSON document (jsonx::Parse, then
// FromJson), in one run on one thread. Both must give the same map.
//
//   mapdecode [--peers 1000,10000] [--rounds N]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/client/records/records.h"
#include "internal/jsonx/jsonx.h"
#include "internal/wgkey/wgkey.h"

namespace {

using namespace qm;

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

client::mapResponse makeMap(std::size_t n) {
  client::mapResponse m;
  m.version = 42;
  m.domain = "bench.quillmere.test";
  auto peer = [&](std::size_t i) {
    client::Peer p;
    p.id = fmt::format("n{}", i);
    p.name = fmt::format("silent-{}", i);
    p.fqdn = p.name + "." + m.domain;
    p.hostname = p.name;
    p.os = "linux";
    p.nodeKey = wgkey::Generate()->publicKey.Base64();
    p.discoKey = "discokey:" + std::string(64, 'a' + static_cast<char>(i % 6));
    p.ipv4 = fmt::format("100.64.{}.{}", (i + 2) / 250, (i + 2) % 250 + 1);
    p.endpoints = {fmt::format("127.0.0.1:{}", 20000 + i)};
    p.online = i % 3 == 0;
    p.lastSeen = clock::Time::Unix(1797566675 - static_cast<std::int64_t>(i), 123456789);
    p.user = "bench@example.com";
    return p;
  };
  m.self = peer(n);
  for (std::size_t i = 0; i < n; ++i) m.peers.push_back(peer(i));
  m.stun = {"127.0.0.1:3478"};
  m.features = {"wake"};
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {1000, 10000};
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--peers") {
      sizes.clear();
      std::string list = argv[i + 1];
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        sizes.push_back(std::strtoul(list.substr(at, comma - at).c_str(), nullptr, 10));
        at = comma + 1;
      }
    } else if (a == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: mapdecode [--peers N,...] [--rounds N]\n");
      return 2;
    }
  }
  for (std::size_t n : sizes) {
    client::mapResponse want = makeMap(n);
    std::string text = *jsonx::Marshal(want);
    double direct = 0, document = 0;
    for (int r = 0; r < rounds; ++r) {
      client::mapResponse a, b;
      double t0 = cpuSeconds();
      if (!jsonx::Unmarshal(text, a)) return 1;
      double t1 = cpuSeconds();
      auto j = jsonx::Parse(text);
      if (!j || !jsonx::FromJson(*j, b)) return 1;
      double t2 = cpuSeconds();
      if (!(a == want) || !(b == want)) {
        std::fprintf(stderr, "mapdecode: the decoded map differs from the one written\n");
        return 1;
      }
      direct += t1 - t0;
      document += t2 - t1;
    }
    std::printf("peers=%zu bytes=%zu direct=%.1fms document=%.1fms (cpu per decode, %d rounds) document/direct=%.1f\n",
                n, text.size(), direct * 1e3 / rounds, document * 1e3 / rounds, rounds, document / direct);
  }
  return 0;
}
