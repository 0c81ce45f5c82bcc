// A service builds a new device for every tunnel it starts. These tests
// build, use and close devices many times over and check that the process
// does not keep what every cycle took.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "internal/tun/memory.h"
#include "internal/wg/device.h"
#include "internal/wg/ippacket_test.h"
#include "internal/wg/membind.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_WG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_WG_SANITIZED 1
#endif
#endif

namespace qm::wg {
namespace {

using namespace std::chrono_literals;
using testutil::ipPacket;

// The resident size of this process in bytes.
std::size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One tunnel's life as the service lives it, on a thread of its own: two
// devices with the default workers come up, carry a burst of packets
// through the crypto workers both ways, and close. In the service other
// threads come and go meanwhile (requests, lookups), so the thread that
// builds the next tunnel takes a different allocator arena each time: here
// `bystanders` threads that hold an arena stand in for them.
void tunnelCycle(const std::shared_ptr<MemNetwork>& net, Options opts, int bystanders) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int attached = 0;
  std::vector<std::thread> others;
  for (int i = 0; i < bystanders; i++) {
    others.emplace_back([&] {
      auto held = std::make_unique<std::array<char, 256>>();
      std::unique_lock lock(mu);
      attached++;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return attached == bystanders; });
  }
  std::thread([&] {
    struct End {
      Key priv = GeneratePrivateKey();
      std::shared_ptr<tun::Memory> tun = std::make_shared<tun::Memory>("mem", 1280);
      std::shared_ptr<MemBind> bind;
      std::unique_ptr<Device> dev;
    } a, b;
    netaddr::AddrPort aAddr = *netaddr::AddrPort::Parse("192.0.2.1:51820");
    netaddr::AddrPort bAddr = *netaddr::AddrPort::Parse("192.0.2.2:51820");
    a.bind = net->NewBind(aAddr.addr());
    b.bind = net->NewBind(bAddr.addr());
    a.dev = std::make_unique<Device>(a.tun, a.bind, Logger{}, opts);
    b.dev = std::make_unique<Device>(b.tun, b.bind, Logger{}, opts);
    ASSERT_TRUE(a.dev->IpcSet(fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\nendpoint={}\n"
                                          "allowed_ip=10.99.0.2/32\n",
                                          ToHex(a.priv), ToHex(PublicKey(b.priv)), bAddr.String())));
    ASSERT_TRUE(b.dev->IpcSet(fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\nallowed_ip=10.99.0.1/32\n",
                                          ToHex(b.priv), ToHex(PublicKey(a.priv)))));
    ASSERT_TRUE(a.dev->Up());
    ASSERT_TRUE(b.dev->Up());
    // The first packet waits for the handshake; the burst after it comes
    // in one go, more than four reads take (64 packets each), so that full
    // batches go to the workers and the last one is sealed by the thread
    // that read it.
    a.tun->Inject(ipPacket("10.99.0.1", "10.99.0.2", 0, 1000));
    ASSERT_TRUE(b.tun->Take(5s)) << "the first packet";
    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < 300; i++) packets.push_back(ipPacket("10.99.0.1", "10.99.0.2", std::uint8_t(i), 1000));
    a.tun->InjectBatch(packets);
    for (std::size_t i = 0; i < packets.size(); i++) ASSERT_TRUE(b.tun->Take(5s)) << "packet " << i;
    constexpr int burst = 64;
    for (int i = 0; i < burst; i++) b.tun->Inject(ipPacket("10.99.0.2", "10.99.0.1", std::uint8_t(i), 1000));
    for (int i = 0; i < burst; i++) ASSERT_TRUE(a.tun->Take(5s)) << "packet " << i;
    a.dev->Close();
    b.dev->Close();
  }).join();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : others) t.join();
}

TEST(Cycles, TwentyTunnelsKeepTheResidentSizeFlat) {
#ifdef QM_WG_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  auto net = std::make_shared<MemNetwork>();
  // The first tunnels warm what any process keeps (thread stacks, the
  // allocator's first pools, the cipher contexts), once in every arena the
  // cycles below use.
  constexpr int arenas = 7;
  for (int i = 0; i < arenas; i++) tunnelCycle(net, {}, i);
  ASSERT_FALSE(HasFatalFailure());
  std::size_t before = residentBytes();
  constexpr int cycles = 20;
  for (int i = 0; i < cycles; i++) {
    tunnelCycle(net, {}, i % arenas);
    ASSERT_FALSE(HasFatalFailure()) << "cycle " << i;
  }
  std::size_t after = residentBytes();
  double grownMiB = (double(after) - double(before)) / (1 << 20);
  // Two devices take a few MiB of packet buffers: a cycle that kept them
  // would show as tens of MiB over the run.
  EXPECT_LT(grownMiB, 4.0) << "resident size went from " << before / 1024 << " KiB to " << after / 1024 << " KiB over "
                           << cycles << " tunnels";
}

TEST(Cycles, LaterTunnelsTakeOverTheThreadsAndBatchesOfEarlierOnes) {
  auto net = std::make_shared<MemNetwork>();
  auto pool = std::make_shared<Pool>();
  Options opts;
  opts.pool = pool;
  opts.workers = 3;
  tunnelCycle(net, opts, 0);
  ASSERT_FALSE(HasFatalFailure());
  Pool::Counts first = pool->Stats();
  EXPECT_GT(first.threads, 2 * 3u);
  EXPECT_EQ(first.idle, first.threads) << "a closed device left a task running";
  EXPECT_EQ(first.batchesKept, first.batchesMade) << "a closed device kept batches";
  for (int i = 0; i < 5; i++) {
    tunnelCycle(net, opts, i);
    ASSERT_FALSE(HasFatalFailure());
  }
  Pool::Counts later = pool->Stats();
  EXPECT_EQ(later.threads, first.threads);
  EXPECT_EQ(later.batchesMade, first.batchesMade);
  EXPECT_EQ(later.idle, later.threads);
}

}  // namespace
}  // namespace qm::wg
