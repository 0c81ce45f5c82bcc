// Feeds arbitrary datagrams to the device's receive path. The first byte picks
// how the rest is used: 0 as it is; 1 as a handshake message whose MAC1 is
// made valid; 2 the same while the device is under load; 3 as the counter
// and plaintext of a transport packet sealed with a live session, so that
// the inner packet checks run too.
#include <cstring>

#include "internal/clock/clock.h"
#include "internal/tun/memory.h"
#include "internal/wg/device.h"
#include "internal/wg/membind.h"
#include "internal/wg/noise.h"

namespace {

using namespace qm;

struct Harness {
  std::shared_ptr<wg::MemNetwork> net = std::make_shared<wg::MemNetwork>();
  std::shared_ptr<tun::Memory> tun = std::make_shared<tun::Memory>();
  clock::FakeClock clock;
  bool underLoad = false;
  std::unique_ptr<wg::Device> dev;
  wg::Identity us, them;
  wg::CookieGenerator macs;
  wg::SessionKeys session;
  std::uint64_t counter = 0;
  wg::EndpointPtr from = std::make_shared<wg::AddrEndpoint>(*netaddr::AddrPort::Parse("192.0.2.7:51820"));
  std::vector<std::uint8_t> response;

  Harness() {
    clock.Advance(std::chrono::hours(1));  // monotonic readings an hour in, as a running machine's
    them.priv = wg::GeneratePrivateKey();
    them.pub = wg::PublicKey(them.priv);
    them.set = true;
    us.priv = wg::GeneratePrivateKey();
    us.pub = wg::PublicKey(us.priv);
    us.set = true;
    wg::Options o;
    o.clk = &clock;
    o.workers = 1;
    o.underLoad = [this] { return underLoad; };
    net->SetTap([this](auto pkt, auto, auto) {
      if (pkt.size() == wg::ResponseSize) response.assign(pkt.begin(), pkt.end());
      return false;
    });
    dev = std::make_unique<wg::Device>(tun, net->NewBind(*netaddr::Addr::Parse("192.0.2.1")), wg::Logger{}, o);
    (void)dev->IpcSet(fmt::format("private_key={}\npublic_key={}\nallowed_ip=10.99.0.0/24\nallowed_ip=fd00::/64\n",
                                  wg::ToHex(them.priv), wg::ToHex(us.pub)));
    (void)dev->Up();
    macs.Init(them.pub);
    // One real handshake gives a session to seal transport packets with.
    wg::Handshake hs;
    std::uint8_t init[wg::InitiationSize];
    (void)wg::CreateInitiation(us, them.pub, *wg::SharedSecret(us.priv, them.pub), hs, 77,
                               wg::Tai64n(clock.Now().UnixNano()), init);
    macs.AddMacs(init, clock.MonoNow());
    dev->ReceiveSync(init, from);
    if (response.size() == wg::ResponseSize && wg::ConsumeResponse(us, wg::Key{}, hs, response.data())) {
      session = *wg::DeriveSession(hs);
    }
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  if (size == 0) return 0;
  std::uint8_t mode = data[0] % 4;
  std::vector<std::uint8_t> pkt(data + 1, data + size);
  h.underLoad = mode == 2;
  if ((mode == 1 || mode == 2) && pkt.size() >= wg::Mac1FromEnd) {
    h.macs.AddMacs(pkt, h.clock.MonoNow());
  } else if (mode == 3 && pkt.size() >= 8 && h.session.remoteIndex != 0) {
    std::uint64_t counter;
    std::memcpy(&counter, pkt.data(), 8);
    std::vector<std::uint8_t> sealed(wg::TransportHeaderSize + pkt.size() - 8 + wg::TagSize);
    wg::StoreLE32(sealed.data(), wg::MessageTransport);
    wg::StoreLE32(sealed.data() + 4, h.session.remoteIndex);
    wg::StoreLE64(sealed.data() + 8, counter);
    wg::Seal(h.session.send, counter, {pkt.data() + 8, pkt.size() - 8}, {}, sealed.data() + wg::TransportHeaderSize);
    pkt = std::move(sealed);
  }
  h.dev->ReceiveSync(pkt, h.from);
  while (h.tun->Take(std::chrono::milliseconds(0))) {
  }
  return 0;
}
