#include <gtest/gtest.h>

#include <cstring>

#include "internal/portmapper/rig_test.h"

namespace qm::portmapper {
namespace {

using namespace std::chrono_literals;

Bytes be(std::initializer_list<std::pair<std::uint64_t, int>> fields) {
  Bytes b;
  for (auto [v, n] : fields) {
    for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return b;
}

Bytes pmpExternalReply(std::uint16_t rc, Addr ext) {
  auto a = ext.As4();
  return be({{0, 1}, {128, 1}, {rc, 2}, {1000, 4}, {a[0], 1}, {a[1], 1}, {a[2], 1}, {a[3], 1}});
}
Bytes pmpMapReply(std::uint16_t rc, std::uint16_t internal, std::uint16_t port, std::uint32_t life) {
  return be({{0, 1}, {129, 1}, {rc, 2}, {1000, 4}, {internal, 2}, {port, 2}, {life, 4}});
}
// A PCP MAP answer to the request req.
Bytes pcpReply(const Bytes& req, std::uint8_t rc, AddrPort ext, std::uint32_t life) {
  Bytes b(60);
  b[0] = 2;
  b[1] = 129;
  b[3] = rc;
  auto l = be({{life, 4}});
  std::copy(l.begin(), l.end(), b.begin() + 4);
  std::copy(req.begin() + 24, req.begin() + 36, b.begin() + 24);  // nonce
  b[36] = 17;
  b[40] = req[40];
  b[41] = req[41];
  b[42] = static_cast<std::uint8_t>(ext.port() >> 8);
  b[43] = static_cast<std::uint8_t>(ext.port());
  auto a = ext.addr().Map().As16();
  std::copy(a.begin(), a.end(), b.begin() + 44);
  return b;
}

std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return std::uint32_t(get16(b, at)) << 16 | get16(b, at + 2);
}

const Addr kOutside = Addr::V4(203, 0, 113, 7);

TEST(Messages, RequestEncodings) {
  auto e = pmpExternalRequest();
  EXPECT_EQ(Bytes(e.begin(), e.end()), (Bytes{0, 0}));
  auto m = pmpMapRequest(41642, 41000, 7200);
  EXPECT_EQ(Bytes(m.begin(), m.end()), (Bytes{0, 1, 0, 0, 0xa2, 0xaa, 0xa0, 0x28, 0, 0, 0x1c, 0x20}));

  Nonce n;
  for (int i = 0; i < 12; i++) n[i] = static_cast<std::uint8_t>(i + 1);
  auto p = pcpMapRequest(7200, Addr::V4(192, 168, 1, 2), n, 41642, 41000, kOutside);
  Bytes want = be({{2, 1}, {1, 1}, {0, 2}, {7200, 4}, {0, 8}, {0xffff, 4}, {0xc0a80102, 4}});
  want.insert(want.end(), n.begin(), n.end());
  auto tail = be({{17, 1}, {0, 3}, {41642, 2}, {41000, 2}, {0, 8}, {0xffff, 4}, {0xcb007107, 4}});
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(Bytes(p.begin(), p.end()), want);
}

TEST(Messages, ResultCodeTexts) {
  struct {
    int code;
    const char* pmp;
    const char* pcp;
  } cases[] = {
      {1, "unsupported version", "unsupported version"},
      {2, "refused: port mapping is turned off on the router", "refused: port mapping is turned off on the router"},
      {3, "the router has no internet connection", "error 3"},
      {4, "the router is out of mappings", "error 4"},
      {5, "unsupported request", "error 5"},
      {7, "error 7", "the router has no internet connection"},
      {8, "error 8", "the router is out of mappings"},
      {11, "error 11", "the router won't give that port"},
      {200, "error 200", "error 200"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pmpError(static_cast<std::uint16_t>(c.code)).message(), c.pmp) << c.code;
    EXPECT_EQ(pcpError(static_cast<std::uint8_t>(c.code)).message(), c.pcp) << c.code;
    EXPECT_EQ(pcpError(static_cast<std::uint8_t>(c.code)).As<PCPCode>()->code, c.code);
  }
}

TEST(Messages, WhichDatagramsAnExchangeTakes) {
  Nonce mine{};
  mine.fill(7);
  Bytes req(60);
  std::copy(mine.begin(), mine.end(), req.begin() + 24);
  Bytes pcpOK = pcpReply(req, 0, AddrPort(kOutside, 41642), 7200);
  Bytes pcpOther = pcpOK;
  pcpOther[30] ^= 1;
  struct {
    const char* name;
    bool got;
    bool want;
  } cases[] = {
      {"PCP answer with our nonce", acceptsPCPMap(pcpOK, mine), true},
      {"PCP answer with another nonce", acceptsPCPMap(pcpOther, mine), false},
      {"PCP error too short to hold a nonce", acceptsPCPMap(Bytes(24, 0x81), mine), true},
      {"PCP answer under 24 bytes", acceptsPCPMap(Bytes(23, 0x81), mine), false},
      {"PCP request echoed", acceptsPCPMap(req, mine), false},
      {"NAT-PMP map answer for our port", acceptsPMPMap(pmpMapReply(0, 41642, 1, 1), 41642), true},
      {"NAT-PMP map answer for another port", acceptsPMPMap(pmpMapReply(0, 41643, 1, 1), 41642), false},
      {"NAT-PMP short map answer", acceptsPMPMap(Bytes{0, 129, 0, 3}, 41642), true},
      {"NAT-PMP external answer", acceptsPMPExternal(pmpExternalReply(0, kOutside)), true},
      {"another version answers the external request", acceptsPMPExternal(Bytes{2, 0, 0, 1}), true},
      {"version 0 without opcode 128", acceptsPMPExternal(Bytes{0, 129, 0, 0}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Messages, AnswerDecoding) {
  Bytes req(60);
  Bytes pcpShort8(30);
  pcpShort8[0] = 1;  // the result code is read before the version and length
  pcpShort8[1] = 129;
  pcpShort8[3] = 8;
  Bytes pcpV1 = pcpReply(req, 0, AddrPort(kOutside, 41642), 7200);
  pcpV1[0] = 1;
  auto err = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"PCP 30-byte answer with code 8", err(parsePCPMap(pcpShort8, false)), "the router is out of mappings"},
      {"PCP version 1", err(parsePCPMap(pcpV1, false)), "malformed reply"},
      {"PCP 59 bytes", err(parsePCPMap(Bytes(pcpV1.begin(), pcpV1.end() - 1), false)), "malformed reply"},
      {"PCP port 0", err(parsePCPMap(pcpReply(req, 0, AddrPort(kOutside, 0), 7200), false)),
       "the router granted nothing usable"},
      {"PCP lifetime 0", err(parsePCPMap(pcpReply(req, 0, AddrPort(kOutside, 9), 0), false)),
       "the router granted nothing usable"},
      {"PCP IPv6 address", err(parsePCPMap(pcpReply(req, 0, AddrPort(*Addr::Parse("2001:db8::1"), 9), 60), false)),
       "the router granted nothing usable"},
      {"PCP deletion answer", err(parsePCPMap(pcpReply(req, 0, AddrPort(kOutside, 0), 0), true)), "ok"},
      {"PCP grant", err(parsePCPMap(pcpReply(req, 0, AddrPort(kOutside, 9), 60), false)), "ok"},
      {"NAT-PMP external code 3", err(parsePMPExternal(pmpExternalReply(3, kOutside))),
       "the router has no internet connection"},
      {"NAT-PMP external 8 bytes", err(parsePMPExternal(Bytes{0, 128, 0, 0, 0, 0, 0, 0})), "short reply"},
      {"NAT-PMP map 12 bytes", err(parsePMPMap(Bytes(12, 0), false)), "short reply"},
      {"NAT-PMP map code 4 in 4 bytes", err(parsePMPMap(Bytes{0, 129, 0, 4}, false)), "the router is out of mappings"},
      {"NAT-PMP map lifetime 0", err(parsePMPMap(pmpMapReply(0, 1, 41642, 0), false)), "the router granted nothing"},
      {"NAT-PMP map port 0", err(parsePMPMap(pmpMapReply(0, 1, 0, 60), false)), "the router granted nothing"},
      {"NAT-PMP deletion answer", err(parsePMPMap(pmpMapReply(0, 1, 0, 0), true)), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  auto other = parsePMPExternal(Bytes{2, 128, 0, 1});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->otherVersion);
  auto grant = parsePCPMap(pcpReply(req, 0, AddrPort(kOutside, 9), 60), false);
  EXPECT_EQ(grant->external, AddrPort(kOutside, 9));
}

// A NAT-PMP router: external address kOutside, grants `life` on port 41000.
std::vector<Bytes> natpmp(const Bytes& req, std::uint32_t life = 7200) {
  if (req.size() == 2) return {pmpExternalReply(0, kOutside)};
  std::uint32_t asked = get32(req, 8);
  return {pmpMapReply(0, get16(req, 4), asked == 0 ? 0 : 41000, asked == 0 ? 0 : life)};
}

TEST(NATPMP, GrantRenewedAtHalfItsLifetimeAndReleasedOnClose) {
  fakeUDP router([](const Bytes& req) { return natpmp(req); });
  mapperRig rig(router.port());
  rig.m->Start();
  ASSERT_TRUE(rig.waitChanges(1));
  Mapping want{.Protocol = "NAT-PMP", .External = AddrPort(kOutside, 41000)};
  EXPECT_EQ(rig.m->Mapping(), want);
  EXPECT_TRUE(rig.log.Contains("port mapping: NAT-PMP, 203.0.113.7:41000"));
  auto reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(get16(reqs[1], 4), 41642);
  EXPECT_EQ(get16(reqs[1], 6), 41642);
  EXPECT_EQ(get32(reqs[1], 8), 7200u);

  // Not before half of 7200 s.
  ASSERT_TRUE(rig.clk.WaitForWaiters(1));
  rig.clk.Advance(3600s - 1ns);
  EXPECT_EQ(router.Requests().size(), 2u);
  rig.clk.Advance(1ns);
  ASSERT_TRUE(router.WaitRequests(4));
  reqs = router.Requests();
  EXPECT_EQ(reqs[2].size(), 2u);          // the outside address is asked again
  EXPECT_EQ(get16(reqs[3], 6), 41000);    // and the granted port suggested
  ASSERT_TRUE(rig.clk.WaitForWaiters(1));
  EXPECT_EQ(rig.Changes().size(), 1u);  // the same mapping: no change, no new line
  EXPECT_EQ(rig.log.Lines().size(), 1u);

  rig.m->Close();
  reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[4].size(), 12u);
  EXPECT_EQ(get16(reqs[4], 6), 0);  // suggested port 0
  EXPECT_EQ(get32(reqs[4], 8), 0u);  // lifetime 0
}

TEST(PCP, RouterSpeakingOnlyPCP) {
  Bytes firstNonce;
  fakeUDP router([&](const Bytes& req) -> std::vector<Bytes> {
    if (req.size() != 60) return {Bytes{2, 128, 0, 1}};  // unsupported version, from a version-2 server
    Bytes other = pcpReply(req, 0, AddrPort(Addr::V4(198, 51, 100, 1), 1), 100);
    other[24] ^= 0xff;
    // An answer with another nonce first: skipped.
    return {other, pcpReply(req, 0, AddrPort(kOutside, 41001), get32(req, 4) == 0 ? 0 : 100)};
  });
  mapperRig rig(router.port());
  rig.m->Start();
  ASSERT_TRUE(rig.waitChanges(1));
  EXPECT_EQ(rig.m->Mapping(), (Mapping{.Protocol = "PCP", .External = AddrPort(kOutside, 41001)}));
  auto reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].size(), 60u);
  EXPECT_EQ(Bytes(reqs[1].begin() + 8, reqs[1].begin() + 24),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}));
  EXPECT_EQ(get16(reqs[1], 42), 41642);
  // A grant of 100 s is renewed after the shortest wait, 60 s, by PCP alone,
  // suggesting the granted address and port.
  ASSERT_TRUE(rig.clk.WaitForWaiters(1));
  rig.clk.Advance(60s - 1ns);
  EXPECT_EQ(router.Requests().size(), 2u);
  rig.clk.Advance(1ns);
  ASSERT_TRUE(router.WaitRequests(3));
  ASSERT_TRUE(rig.clk.WaitForWaiters(1));
  reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].size(), 60u);
  EXPECT_EQ(get16(reqs[2], 42), 41001);
  EXPECT_EQ(Bytes(reqs[2].begin() + 56, reqs[2].end()), (Bytes{203, 0, 113, 7}));
  EXPECT_EQ(Bytes(reqs[2].begin() + 24, reqs[2].begin() + 36), Bytes(reqs[1].begin() + 24, reqs[1].begin() + 36));

  rig.m->Close();
  reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(get32(reqs[3], 4), 0u);
  EXPECT_EQ(get16(reqs[3], 42), 0);
  EXPECT_EQ(Bytes(reqs[3].begin() + 24, reqs[3].begin() + 36), Bytes(reqs[1].begin() + 24, reqs[1].begin() + 36));
}

TEST(PCP, SharedOutsideAddressIsNotPublicAndTheGrantIsWithdrawn) {
  fakeUDP router([&](const Bytes& req) -> std::vector<Bytes> {
    if (req.size() != 60) return {Bytes{2, 128, 0, 1}};
    return {pcpReply(req, 0, AddrPort(Addr::V4(100, 64, 0, 5), 41001), get32(req, 4) == 0 ? 0 : 7200)};
  });
  mapperRig rig(router.port());
  rig.m->Start();
  ASSERT_TRUE(rig.log.WaitFor("port mapping: none", 10s));
  EXPECT_EQ(rig.log.Lines(),
            std::vector<std::string>{"port mapping: none (the router's outside address 100.64.0.5 is not public: it "
                                     "is behind another NAT)"});
  auto reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(get32(reqs[2], 4), 0u);
  EXPECT_EQ(Bytes(reqs[2].begin() + 24, reqs[2].begin() + 36), Bytes(reqs[1].begin() + 24, reqs[1].begin() + 36));
  EXPECT_TRUE(rig.ssdp.Requests().empty());  // UPnP is not asked
  EXPECT_TRUE(rig.Changes().empty());
}

TEST(NATPMP, RefusalGoesOnToUPnPAndIsSaidOnce) {
  fakeUDP router([](const Bytes& req) -> std::vector<Bytes> {
    if (req.size() == 2) return {pmpExternalReply(2, Addr())};
    return {};
  });
  mapperRig rig(router.port());
  rig.m->Start();
  rig.passSSDP();
  const std::string line =
      "port mapping: none (router 127.0.0.1: NAT-PMP/PCP: refused: port mapping is turned off on the router; "
      "UPnP: no reply)";
  ASSERT_TRUE(rig.log.WaitFor(line, 10s));
  // The next probe comes 10 minutes later and says nothing new.
  ASSERT_TRUE(rig.clk.WaitForWaiters(1));
  rig.clk.Advance(10min - 1ns);
  EXPECT_EQ(router.Requests().size(), 1u);
  rig.clk.Advance(1ns);
  ASSERT_TRUE(router.WaitRequests(2));
  rig.passSSDP(2);
  ASSERT_TRUE(rig.clk.WaitForWaiters(1));
  EXPECT_EQ(rig.log.Lines(), std::vector<std::string>{line});
  EXPECT_TRUE(rig.Changes().empty());
}

TEST(NATPMP, SilentRouterCostsOneExchangeOfThreeSends) {
  fakeUDP router([](const Bytes&) { return std::vector<Bytes>{}; });
  mapperRig rig(router.port());
  rig.m->Start();
  ASSERT_TRUE(router.WaitRequests(1));
  ASSERT_TRUE(rig.clk.WaitForTimers(1));
  rig.clk.Advance(250ms - 1ns);
  EXPECT_EQ(router.Requests().size(), 1u);
  rig.clk.Advance(1ns);
  ASSERT_TRUE(router.WaitRequests(2));
  ASSERT_TRUE(rig.clk.WaitForTimers(1));
  rig.clk.Advance(500ms);
  ASSERT_TRUE(router.WaitRequests(3));
  ASSERT_TRUE(rig.clk.WaitForTimers(1));
  rig.clk.Advance(1s - 1ns);
  EXPECT_EQ(router.Requests().size(), 3u);
  EXPECT_FALSE(rig.log.Contains("none"));
  // 1.75 s after the first send the probe turns to UPnP (2 s of SSDP).
  rig.clk.Advance(1ns);
  rig.passSSDP();
  ASSERT_TRUE(rig.log.WaitFor("port mapping: none (router 127.0.0.1: NAT-PMP/PCP: no reply; UPnP: no reply)", 10s));
  EXPECT_EQ(router.Requests().size(), 3u);
}

TEST(Mapper, CloseDuringAProbeEndsItsWaitsAtOnce) {
  fakeUDP router([](const Bytes&) { return std::vector<Bytes>{}; });
  mapperRig rig(router.port());
  rig.m->Start();
  ASSERT_TRUE(router.WaitRequests(1));
  ASSERT_TRUE(rig.clk.WaitForTimers(1));
  rig.m->Close();  // no Advance: the wait ends with the context
  EXPECT_EQ(router.Requests().size(), 1u);
  EXPECT_TRUE(rig.log.Lines().empty());
}

TEST(Mapper, RefreshWhileLeasedClearsTheMappingUntilTheRenewalAtOnce) {
  fakeUDP router([](const Bytes& req) { return natpmp(req); });
  mapperRig rig(router.port());
  // Several requests while the task is busy make one pass.
  rig.m->Refresh();
  rig.m->Refresh();
  rig.m->Refresh();
  rig.m->Start();
  ASSERT_TRUE(rig.waitChanges(3));
  ASSERT_TRUE(rig.clk.WaitForWaiters(1));
  Mapping want{.Protocol = "NAT-PMP", .External = AddrPort(kOutside, 41000)};
  EXPECT_EQ(rig.Changes(), (std::vector<Mapping>{want, Mapping{}, want}));
  EXPECT_EQ(router.Requests().size(), 4u);
  EXPECT_EQ(rig.log.Lines().size(), 1u);
}

}  // namespace
}  // namespace qm::portmapper
