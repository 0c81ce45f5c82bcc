#include "internal/lancast/forwarder.h"

#include <errno.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/lancast/bpf.h"
#include "internal/lancast/capture.h"
#include "internal/lancast/testpacket.h"
#include "testing/wait/wait.h"

namespace qm::lancast {
namespace {

using namespace std::chrono_literals;
using netaddr::Addr;

Addr ip(const char* s) { return *Addr::Parse(s); }
netaddr::Prefix pfx(const char* s) { return *netaddr::Prefix::Parse(s); }


struct sent {
  std::vector<std::uint8_t> udp;
  Addr src, dst;
};

// What the forwarder's fakes saw; shared with the fakes it owns.
struct world {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sent> sends;
  std::deque<std::string> openErrors;  // the next switch-ons fail with these
  int sockets = 0;
  std::vector<std::vector<nic>> refreshes;
  int closes = 0;
  std::vector<nic> scan;
};

class fakeSender final : public sender {
 public:
  explicit fakeSender(std::shared_ptr<world> w) : w_(std::move(w)) {}
  errors::Expected<void> send(std::span<const std::uint8_t> udp, Addr src, Addr dst) override {
    std::lock_guard lk(w_->mu);
    w_->sends.push_back({{udp.begin(), udp.end()}, src, dst});
    return {};
  }

 private:
  std::shared_ptr<world> w_;
};

class fakeWatcher final : public watcher {
 public:
  explicit fakeWatcher(std::shared_ptr<world> w) : w_(std::move(w)) {}
  void close() override {
    std::lock_guard lk(w_->mu);
    w_->closes++;
  }
  void refresh(const std::vector<nic>& scan) override {
    std::lock_guard lk(w_->mu);
    w_->refreshes.push_back(scan);
    w_->cv.notify_all();
  }

 private:
  std::shared_ptr<world> w_;
};

struct rig {
  std::shared_ptr<world> w = std::make_shared<world>();
  clock::FakeClock clk;
  logger::Recorder log;
  std::unique_ptr<Forwarder> fw;

  rig() {
    w->scan = {{"en0", {pfx("192.168.1.20/24")}, true}, {"utun4", {pfx("100.64.0.5/32")}, false}};
    Forwarder::Config c;
    c.logf = log.logf();
    c.skip = "utun4";
    c.clk = &clk;
    c.openSender = [w = w]() -> errors::Expected<std::unique_ptr<sender>> {
      std::lock_guard lk(w->mu);
      if (!w->openErrors.empty()) {
        std::string e = w->openErrors.front();
        w->openErrors.pop_front();
        return errors::Fail("{}", e);
      }
      w->sockets++;
      return std::unique_ptr<sender>(std::make_unique<fakeSender>(w));
    };
    c.newWatcher = [w = w](seenFunc, logger::Logf) { return std::make_unique<fakeWatcher>(w); };
    c.scan = [w = w] {
      std::lock_guard lk(w->mu);
      return w->scan;
    };
    fw = std::make_unique<Forwarder>(std::move(c));
  }
  std::vector<sent> sends() {
    std::lock_guard lk(w->mu);
    return w->sends;
  }
};

std::vector<Addr> meshPeers(int n) {
  std::vector<Addr> out;
  for (int i = 0; i < n; ++i) out.push_back(Addr::V4(100, 64, 1, std::uint8_t(i + 1)));
  return out;
}

// A game's broadcast goes to every LAN peer (the first 32) from the mesh
// address, same ports and payload, once; repeats, other machines' and
// unicast packets are not carried.
TEST(ForwarderTest, CopiesGoToEachPeerFromTheMeshAddress) {
  const Addr self = ip("100.64.0.5");
  const std::vector<std::uint8_t> payload = {'h', 'e', 'l', 'l', 'o'};
  for (int n : {1, 3, 32, 40}) {
    rig r;
    r.fw->Set(self, meshPeers(n));
    const int want = std::min(n, 32);
    EXPECT_TRUE(r.log.Contains(fmt::format("lan games: on, carrying this machine's broadcasts to {} machines", want)));
    r.fw->seen(udpPacket("192.168.1.20", "255.255.255.255", 40000, 27015, payload));
    r.fw->seen(udpPacket("192.168.1.20", "255.255.255.255", 40000, 27015, payload));  // captured twice
    r.fw->seen(udpPacket("192.168.1.33", "255.255.255.255", 40000, 27015, {1}));       // another machine's
    r.fw->seen(udpPacket("192.168.1.20", "192.168.1.7", 40000, 27015, {2}));           // unicast
    auto s = r.sends();
    ASSERT_EQ(s.size(), std::size_t(want)) << n;
    auto peers = meshPeers(want);
    for (int i = 0; i < want; ++i) {
      EXPECT_EQ(s[i].src, self);
      EXPECT_EQ(s[i].dst, peers[i]);
      EXPECT_EQ(s[i].udp, datagram(40000, 27015, payload, self, peers[i]));
    }
    auto st = r.fw->Status();
    EXPECT_EQ(st.peers, want);
    EXPECT_EQ(st.carried, 1u);
    EXPECT_EQ(st.problem, "");
  }
}

TEST(ForwarderTest, SwitchingOnAndOff) {
  rig r;
  const Addr self = ip("100.64.0.5");
  // The socket cannot be opened: logged once per distinct text, reported,
  // and tried again by every Set with peers.
  r.w->openErrors = {"raw socket: Operation not permitted", "raw socket: Operation not permitted",
                     "raw socket: Too many open files"};
  for (int i = 0; i < 3; ++i) {
    r.fw->Set(self, meshPeers(2));
    auto st = r.fw->Status();
    EXPECT_EQ(st.peers, 0);
    EXPECT_EQ(st.problem, i < 2 ? "raw socket: Operation not permitted" : "raw socket: Too many open files");
  }
  auto lines = r.log.Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "lan games: can't watch this machine's broadcasts: raw socket: Operation not permitted",
                       "lan games: can't watch this machine's broadcasts: raw socket: Too many open files"}));
  r.fw->seen(udpPacket("192.168.1.20", "255.255.255.255", 40000, 27015, {1}));
  EXPECT_TRUE(r.sends().empty()) << "off: nothing is carried";

  // On: the watcher gets the scan at once; a Set with other peers keeps
  // the same socket and watcher and sends to the new peers.
  r.fw->Set(self, meshPeers(2));
  EXPECT_EQ(r.fw->Status().problem, "");
  r.fw->Set(self, {ip("100.64.9.9")});
  EXPECT_EQ(r.w->sockets, 1);
  ASSERT_EQ(r.w->refreshes.size(), 1u);
  EXPECT_EQ(r.w->refreshes[0], r.w->scan);
  r.fw->seen(udpPacket("192.168.1.20", "192.168.1.255", 40000, 27015, {1}));
  ASSERT_EQ(r.sends().size(), 1u);
  EXPECT_EQ(r.sends()[0].dst, ip("100.64.9.9"));
  EXPECT_EQ(r.fw->Status().carried, 1u);

  // Off: the watcher closes, nothing more is carried, the count restarts
  // with the next switch-on.
  r.fw->Set(self, {});
  EXPECT_TRUE(r.log.Contains("lan games: off"));
  EXPECT_EQ(r.w->closes, 1);
  auto st = r.fw->Status();
  EXPECT_EQ(st.peers, 0);
  EXPECT_EQ(st.carried, 0u);
  r.fw->seen(udpPacket("192.168.1.20", "192.168.1.255", 40000, 27016, {1}));
  EXPECT_EQ(r.sends().size(), 1u);
  r.fw->Set(self, meshPeers(1));
  EXPECT_EQ(r.w->sockets, 2);
  EXPECT_EQ(r.fw->Status().carried, 0u);
  r.fw->Close();
  EXPECT_EQ(r.w->closes, 2);
}

// Every 10 s the interfaces are scanned again: the watcher follows, and a
// new address of this machine counts as its own.
TEST(ForwarderTest, RescansTheInterfacesEveryTenSeconds) {
  rig r;
  r.fw->Set(ip("100.64.0.5"), meshPeers(1));
  ASSERT_TRUE(r.clk.WaitForWaiters(1));
  {
    std::lock_guard lk(r.w->mu);
    r.w->scan.push_back({"en1", {pfx("10.1.0.9/16")}, true});
  }
  r.fw->seen(udpPacket("10.1.0.9", "10.1.255.255", 40000, 27015, {1}));
  EXPECT_TRUE(r.sends().empty()) << "not yet this machine's address";
  r.clk.Advance(10s - 1ns);
  EXPECT_EQ(r.clk.Waiters(), 1u);
  r.clk.Advance(1ns);
  ASSERT_TRUE(testwait::WaitFor(r.w->mu, r.w->cv, [&] { return r.w->refreshes.size() == 2; }));
  EXPECT_EQ(r.w->refreshes[1].size(), 3u);
  ASSERT_TRUE(r.clk.WaitForWaiters(1));
  r.fw->seen(udpPacket("10.1.0.9", "10.1.255.255", 40000, 27015, {1}));
  EXPECT_EQ(r.sends().size(), 1u);
  // Off ends the task: no more rescans.
  r.fw->Close();
  r.clk.Advance(30s);
  EXPECT_EQ(r.w->refreshes.size(), 2u);
}

// A capture the test drives: each read takes the next scripted result, or
// waits for one (or for wake).
class fakeCapture final : public capture {
 public:
  struct step {
    int err = 0;  // errno of a failed read
    std::vector<std::uint8_t> packet;
  };
  void push(std::vector<step> steps) {
    std::lock_guard lk(mu_);
    steps_.insert(steps_.end(), steps.begin(), steps.end());
    cv_.notify_all();
  }
  errors::Expected<std::size_t> read(const seenFunc& fn) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return woken_ || !steps_.empty(); });
    if (woken_) {
      woken_ = false;
      return 0;
    }
    step s = steps_.front();
    steps_.pop_front();
    reads_++;
    cv_.notify_all();
    lk.unlock();
    if (s.err != 0) return errors::FailErrno(s.err, "read");
    fn(s.packet);
    return s.packet.size();
  }
  void wake() override {
    std::lock_guard lk(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool waitClosed() { return testwait::WaitFor(mu_, cv_, [&] { return closed_; }); }
  bool waitDrained() { return testwait::WaitFor(mu_, cv_, [&] { return steps_.empty(); }); }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<step> steps_;
  bool woken_ = false;
  bool closed_ = false;
  int reads_ = 0;
};

// A watcher whose captured packets the test sees; its captures are
// fakeCaptures the test drives, or those of open when given.
struct watcherRig {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<fakeCapture>> opened;
  std::map<std::string, std::string> refuse;  // interface → error text
  std::vector<std::vector<std::uint8_t>> seen;
  logger::Recorder log;
  std::unique_ptr<bpfWatcher> w;

  explicit watcherRig(openFunc open = nullptr) {
    if (!open) {
      open = [this](const std::string& name) -> errors::Expected<std::shared_ptr<capture>> {
        std::lock_guard lk(mu);
        if (auto it = refuse.find(name); it != refuse.end()) return errors::Fail("{}", it->second);
        opened.push_back(std::make_shared<fakeCapture>());
        return std::shared_ptr<capture>(opened.back());
      };
    }
    w = std::make_unique<bpfWatcher>(
        [this](std::span<const std::uint8_t> p) {
          std::lock_guard lk(mu);
          seen.emplace_back(p.begin(), p.end());
          cv.notify_all();
        },
        log.logf(), std::move(open));
  }
  std::shared_ptr<fakeCapture> at(std::size_t i) {
    std::lock_guard lk(mu);
    return opened.at(i);
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return opened.size();
  }
};

nic lan(const char* name, bool broadcast = true) { return nic{name, {pfx("192.168.1.20/24")}, broadcast}; }

TEST(BPFWatcherTest, CapturesFollowTheScan) {
  watcherRig r;
  r.refuse["ppp0"] = "not an Ethernet-like network";
  r.w->refresh({lan("en0"), lan("en1"), lan("utun4", false), lan("ppp0")});
  EXPECT_EQ(r.w->capturing(), (std::set<std::string>{"en0", "en1"}));
  ASSERT_EQ(r.count(), 2u);
  auto en0 = r.at(0), en1 = r.at(1);

  // A captured packet reaches seen.
  en0->push({{0, {1, 2, 3}}});
  ASSERT_TRUE(testwait::WaitFor(r.mu, r.cv, [&] { return r.seen.size() == 1; }));
  EXPECT_EQ(r.seen[0], (std::vector<std::uint8_t>{1, 2, 3}));

  // en1 leaves the scan: its own task closes its device. The refused
  // interface is logged once and tried again at each refresh.
  r.w->refresh({lan("en0"), lan("ppp0")});
  EXPECT_TRUE(en1->waitClosed());
  EXPECT_FALSE(en0->closed());
  EXPECT_EQ(r.w->capturing(), std::set<std::string>{"en0"});
  EXPECT_EQ(r.log.Lines(), std::vector<std::string>{"lan games: watch ppp0: not an Ethernet-like network"});
  r.refuse.clear();
  r.w->refresh({lan("en0"), lan("ppp0")});
  EXPECT_EQ(r.w->capturing(), (std::set<std::string>{"en0", "ppp0"}));
  EXPECT_EQ(r.count(), 3u);

  // Close ends every capture; a closed watcher opens nothing.
  r.w->close();
  EXPECT_TRUE(en0->waitClosed());
  EXPECT_TRUE(r.at(2)->waitClosed());
  r.w->refresh({lan("en0")});
  EXPECT_EQ(r.count(), 3u);
  EXPECT_TRUE(r.w->capturing().empty());
}

TEST(BPFWatcherTest, SixFailedReadsInARowEndACapture) {
  watcherRig r;
  r.w->refresh({lan("en0")});
  auto dev = r.at(0);
  // Interrupted reads do not count; a good read starts the count again.
  dev->push({{EINTR}, {EAGAIN}, {EIO}, {EIO}, {EIO}, {EIO}, {EIO}, {0, {7}}, {EIO}, {EINTR}, {EIO}, {EIO}, {EIO},
             {EIO}});
  ASSERT_TRUE(dev->waitDrained());
  EXPECT_FALSE(dev->closed());
  EXPECT_EQ(r.w->capturing(), std::set<std::string>{"en0"});
  dev->push({{EIO}});
  EXPECT_TRUE(dev->waitClosed());
  EXPECT_TRUE(r.w->capturing().empty());
  // Not marked failed: the next refresh opens it again, without a log line.
  r.w->refresh({lan("en0")});
  EXPECT_EQ(r.count(), 2u);
  EXPECT_EQ(r.w->capturing(), std::set<std::string>{"en0"});
  EXPECT_TRUE(r.log.Lines().empty());
}

// The packet filter devices as a test sees them: each call is written down
// as the ioctl it stands for; results are scripted.
class fakeBPF final : public bpfSys {
 public:
  std::vector<std::string> calls;
  std::map<std::string, int> openErr;  // path → errno
  int allBusyFrom = kBPFDevices;       // from this device on every open is busy
  std::map<std::string, int> fail;     // ioctl → errno
  unsigned dlt = kDLTEthernet;
  std::vector<std::uint8_t> data;  // what reads return

  int open(const std::string& path) override {
    int n = std::stoi(path.substr(8));
    if (n >= allBusyFrom) return -EBUSY;
    calls.push_back("open " + path);
    if (auto it = openErr.find(path); it != openErr.end()) return -it->second;
    return 40 + n;
  }
  int setBufferLength(int fd, unsigned n) override { return call(fd, fmt::format("BIOCSBLEN {}", n)); }
  int attach(int fd, const std::string& ifname) override { return call(fd, "BIOCSETIF " + ifname); }
  int linkType(int fd, unsigned& v) override {
    v = dlt;
    return call(fd, "BIOCGDLT");
  }
  int setImmediate(int fd, unsigned on) override { return call(fd, fmt::format("BIOCIMMEDIATE {}", on)); }
  int setReadTimeout(int fd, timeval t) override {
    return call(fd, fmt::format("BIOCSRTIMEOUT {}.{:06}", t.tv_sec, t.tv_usec));
  }
  int setFilter(int fd, std::span<const bpfInsn> prog) override {
    return call(fd, fmt::format("BIOCSETF {}", prog.size()));
  }
  // The data once, then failures (which end the capture).
  ssize_t read(int, std::span<std::uint8_t> buf) override {
    if (data.empty()) return -EIO;
    std::size_t n = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), n);
    data.clear();
    return static_cast<ssize_t>(n);
  }
  void close(int fd) override { calls.push_back(fmt::format("close {}", fd)); }

 private:
  int call(int fd, std::string what) {
    std::string name = what.substr(0, what.find(' '));
    calls.push_back(fmt::format("{} {}", fd, what));
    auto it = fail.find(name);
    return it == fail.end() ? 0 : it->second;
  }
};

TEST(BPFTest, OpeningAndConfiguringADevice) {
  const std::vector<std::string> configured = {"40 BIOCSBLEN 32768", "40 BIOCSETIF en0",     "40 BIOCGDLT",
                                               "40 BIOCIMMEDIATE 1", "40 BIOCSRTIMEOUT 1.000000", "40 BIOCSETF 10"};
  struct Case {
    std::string name;
    std::function<void(fakeBPF&)> setup;
    std::string err;  // empty: success
    std::vector<std::string> calls;
  };
  auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"first device", [](fakeBPF&) {}, "", with({"open /dev/bpf0"}, configured)},
      {"busy devices are passed over",
       [](fakeBPF& b) { b.openErr = {{"/dev/bpf0", EBUSY}, {"/dev/bpf1", EBUSY}}; },
       "",
       {"open /dev/bpf0", "open /dev/bpf1", "open /dev/bpf2", "42 BIOCSBLEN 32768", "42 BIOCSETIF en0", "42 BIOCGDLT",
        "42 BIOCIMMEDIATE 1", "42 BIOCSRTIMEOUT 1.000000", "42 BIOCSETF 10"}},
      {"every device busy", [](fakeBPF& b) { b.allBusyFrom = 0; }, "open /dev/bpf255: device or resource busy", {}},
      {"another open error ends the search",
       [](fakeBPF& b) { b.openErr = {{"/dev/bpf0", EACCES}}; },
       "open /dev/bpf0: permission denied",
       {"open /dev/bpf0"}},
      {"not Ethernet",
       [](fakeBPF& b) { b.dlt = 12; },
       "not an Ethernet-like network",
       {"open /dev/bpf0", "40 BIOCSBLEN 32768", "40 BIOCSETIF en0", "40 BIOCGDLT", "close 40"}},
      {"link type unreadable",
       [](fakeBPF& b) { b.fail["BIOCGDLT"] = EINVAL; },
       "not an Ethernet-like network: read link type: invalid argument",
       {"open /dev/bpf0", "40 BIOCSBLEN 32768", "40 BIOCSETIF en0", "40 BIOCGDLT", "close 40"}},
      {"no such interface",
       [](fakeBPF& b) { b.fail["BIOCSETIF"] = ENXIO; },
       "attach: no such device or address",
       {"open /dev/bpf0", "40 BIOCSBLEN 32768", "40 BIOCSETIF en0", "close 40"}},
      {"filter refused",
       [](fakeBPF& b) { b.fail["BIOCSETF"] = EINVAL; },
       "set filter: invalid argument",
       with(with({"open /dev/bpf0"}, configured), {"close 40"})},
  };
  for (const Case& c : cases) {
    fakeBPF b;
    c.setup(b);
    auto fd = openBPF(b, "en0");
    EXPECT_EQ(fd ? "" : fd.error().message(), c.err) << c.name;
    EXPECT_EQ(b.calls, c.calls) << c.name;
  }
}

// The busy error of an interface is logged once, however often it recurs;
// an open capture walks the records of each read.
TEST(BPFTest, WatcherOverTheDevices) {
  auto sys = std::make_shared<fakeBPF>();
  sys->allBusyFrom = 0;
  watcherRig r([sys](const std::string& name) { return openBPFCapture(sys, name); });
  r.w->refresh({lan("en0")});
  r.w->refresh({lan("en0")});
  EXPECT_EQ(r.log.Lines(), std::vector<std::string>{"lan games: watch en0: open /dev/bpf255: device or resource busy"});
  EXPECT_TRUE(r.w->capturing().empty());

  // Records of 60, 14 and 342 captured bytes: two packets of 46 and 328.
  for (std::uint32_t caplen : {60u, 14u, 342u}) {
    std::vector<std::uint8_t> rec(20, 0);
    std::uint16_t hdr = 20;
    std::memcpy(&rec[8], &caplen, 4);
    std::memcpy(&rec[12], &caplen, 4);
    std::memcpy(&rec[16], &hdr, 2);
    rec.resize(20 + caplen);
    while (rec.size() % 4) rec.push_back(0);
    sys->data.insert(sys->data.end(), rec.begin(), rec.end());
  }
  sys->allBusyFrom = kBPFDevices;
  r.w->refresh({lan("en0")});
  ASSERT_TRUE(testwait::WaitFor(r.mu, r.cv, [&] { return r.seen.size() >= 2; }));
  r.w.reset();  // joins the capture
  std::vector<std::size_t> sizes;
  for (const auto& p : r.seen) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{46, 328}));
  EXPECT_EQ(sys->calls.back(), "close 40");
}

}  // namespace
}  // namespace qm::lancast
