// Two engines in two network namespaces joined by a veth pair, each with its
// Linux TUN device, WireGuard device and peer transport, fed network maps by
// the test (root only; skips otherwise).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/client/engine/engine.h"
#include "internal/files/tempdir.h"
#include "internal/wgkey/wgkey.h"
#include "testing/netns/netns.h"

namespace qm::client {
namespace {

using netaddr::Addr;
using Lines = std::vector<std::string>;

// Runs commands through another runner and keeps their command lines.
class recordingRunner final : public command::Runner {
 public:
  errors::Expected<command::Output> Run(const task::Context& ctx, const std::vector<std::string>& argv,
                                        const command::Options& opts = {}) override {
    // The port mapper reads the default route on its own task, whenever
    // it probes; what the engine runs is recorded without it.
    if (argv == std::vector<std::string>{"ip", "-4", "route", "show", "default"}) return inner_.Run(ctx, argv, opts);
    {
      std::lock_guard lock(mu_);
      // A batch shows its lines after the command.
      lines_.push_back(fmt::format("{}", fmt::join(argv, " ")) + (opts.stdinData ? " <<" + *opts.stdinData : ""));
    }
    return inner_.Run(ctx, argv, opts);
  }
  Lines take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  command::ExecRunner inner_;
  std::mutex mu_;
  Lines lines_;
};

struct nsNode {
  std::string ns;
  std::string underlay;  // address on the veth link
  std::string mesh;
  wgkey::KeyPair keys = *wgkey::Generate();
  disco::Key disco = *disco::GenerateKey();
  std::shared_ptr<recordingRunner> run = std::make_shared<recordingRunner>();
  logger::Recorder log;
  files::TempDir dir;
  std::unique_ptr<netnstest::Thread> thread;
  std::shared_ptr<engine> eng;

  State state() const {
    State st;
    st.interface = "qmt0";
    st.listenPort = 41642;
    st.privateKey = keys.privateKey;
    st.publicKey = keys.publicKey;
    return st;
  }
  Peer asPeer() const {
    Peer p;
    p.name = ns;
    p.nodeKey = keys.publicKey.Base64();
    p.discoKey = disco.Public().String();
    p.ipv4 = mesh;
    p.endpoints = {underlay + ":41642"};
    p.online = true;
    return p;
  }
  mapResponse mapWith(const std::vector<const nsNode*>& peers) const {
    mapResponse m;
    m.self = asPeer();
    for (const nsNode* p : peers) m.peers.push_back(p->asPeer());
    return m;
  }
  errors::Expected<void> apply(const mapResponse& m) {
    errors::Expected<void> r;
    thread->Run([&] { r = eng->apply(state(), m); });
    return r;
  }
  // Runs a command in the namespace; true when it exits 0.
  bool sh(const Lines& argv) {
    bool ok = false;
    thread->Run([&] { ok = command::ExecRunner().Run({}, argv).has_value(); });
    return ok;
  }
  std::string out(const Lines& argv) {
    std::string s;
    thread->Run([&] {
      auto r = command::ExecRunner().Run({}, argv);
      s = r ? r->out : "<" + r.error().message() + ">";
    });
    return s;
  }
};

// The node's owner in these tests, and a user who is not.
constexpr uid_t kOwner = 1000;
constexpr uid_t kOther = 65534;

// A socket in the thread's namespace made as uid, bound to ip:port.
int boundAs(uid_t uid, int type, const std::string& ip, std::uint16_t port) {
  setfsuid(uid);
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  setfsuid(0);
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(port)};
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(fd, 4) != 0) return -1;
  return fd;
}

class EngineNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netnstest::Unavailable({.programs = {"ip", "ping"}, .tun = true}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    a.ns = "a";
    b.ns = "b";
    a.underlay = "10.99.7.1";
    b.underlay = "10.99.7.2";
    a.mesh = "100.64.0.1";
    b.mesh = "100.64.0.2";
    for (nsNode* n : {&a, &b}) {
      if (auto r = lab_.Add(n->ns); !r) GTEST_SKIP() << "cannot make a network namespace: " << r.error().message();
    }
    auto link = lab_.Link(a.ns, "veth0", b.ns, "veth1", a.underlay + "/24", b.underlay + "/24");
    ASSERT_TRUE(link) << link.error().message();
    for (nsNode* n : {&a, &b}) {
      auto t = lab_.Enter(n->ns);
      ASSERT_TRUE(t) << t.error().message();
      n->thread = std::move(*t);
      n->thread->Run([n] {
        engineConfig cfg = defaultEngineConfig();  // host changes stay refused
        cfg.runner = n->run;
        cfg.net = std::make_shared<osnet::Linux>(*n->run);
        cfg.owner = [] { return std::optional<uid_t>(kOwner); };
        auto e = newEngine(n->dir.path(), n->disco, n->log.logf(), n->state(), std::move(cfg));
        ASSERT_TRUE(e) << e.error().message();
        n->eng = *e;
      });
      ASSERT_TRUE(n->eng) << n->ns;
    }
  }

  void TearDown() override {
    for (nsNode* n : {&a, &b}) {
      if (n->eng) n->thread->Run([n] {
          n->eng->close(closeMode::Keep);
          n->eng.reset();
        });
      n->thread.reset();
    }
  }

  // Pings from one node to an address until an answer comes, at most 20 times.
  static bool pingUntilAnswered(nsNode& from, const std::string& to) {
    for (int i = 0; i < 20; i++) {
      if (from.sh({"ping", "-c", "1", "-W", "1", to})) return true;
    }
    return false;
  }

  // Declared first: the namespaces go after the nodes.
  netnstest::Lab lab_{"qmt-eng"};
  nsNode a, b;
};

TEST_F(EngineNamespaceTest, PingTCPPeerRemovalAndSilentReapply) {
  mapResponse mapA = a.mapWith({&b}), mapB = b.mapWith({&a});
  ASSERT_TRUE(a.apply(mapA));
  ASSERT_TRUE(b.apply(mapB));
  // The mesh address is guarded from the underlay as soon as it is set.
  EXPECT_EQ(a.run->take(),
            (Lines{"ip -4 addr replace 100.64.0.1/32 dev qmt0", "ip link set dev qmt0 mtu 1280 up",
                   "nft -f - <<table inet quillmere_guard_qmt0\ndelete table inet quillmere_guard_qmt0\n"
                   "table inet quillmere_guard_qmt0 {\n  chain prerouting {\n    type filter hook prerouting priority "
                   "raw; policy accept;\n    iifname != { \"lo\", \"qmt0\" } ip daddr { 100.64.0.1 } drop\n  }\n}\n",
                   "ip -batch - <<route replace 100.64.0.2/32 dev qmt0\n"}));

  ASSERT_TRUE(pingUntilAnswered(a, b.mesh)) << "no answer from b" << ::testing::PrintToString(a.log.Lines());
  ASSERT_TRUE(pingUntilAnswered(b, a.mesh)) << "no answer from a";
  auto conns = a.eng->conns();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].nodeKey, b.keys.publicKey.Base64());
  EXPECT_FALSE(conns[0].lastHandshake.IsZero());
  EXPECT_GT(conns[0].rxBytes, 0);

  // A TCP connection through the tunnel carries data both ways.
  int ls = -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8081);
  ::inet_pton(AF_INET, b.mesh.c_str(), &sa.sin_addr);
  b.thread->Run([&] {
    ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(ls, 1), 0);
  });
  ASSERT_GE(ls, 0);
  std::string sent(256 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7 + i / 1024);
  std::string echoedBack;
  std::thread server([&] {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) return;
    char buf[16384];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) {
      if (::write(c, buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::close(c);
  });
  int cs = -1;
  a.thread->Run([&] { cs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  timeval tv{10, 0};
  ::setsockopt(cs, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(cs, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool connected = ::connect(cs, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  EXPECT_TRUE(connected) << std::strerror(errno);
  if (connected) {
    std::thread writer([&] {
      std::size_t off = 0;
      while (off < sent.size()) {
        ssize_t n = ::write(cs, sent.data() + off, sent.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(cs, SHUT_WR);
    });
    char buf[16384];
    ssize_t n;
    while ((n = ::read(cs, buf, sizeof buf)) > 0) echoedBack.append(buf, static_cast<std::size_t>(n));
    writer.join();
  }
  ::shutdown(ls, SHUT_RDWR);
  server.join();
  ::close(cs);
  ::close(ls);
  EXPECT_TRUE(echoedBack == sent) << "echoed " << echoedBack.size() << " of " << sent.size() << " bytes";

  // The same map again runs no command.
  a.run->take();
  ASSERT_TRUE(a.apply(mapA));
  EXPECT_EQ(a.run->take(), Lines{});

  // b leaves a's map: WireGuard forgets it, its route goes, pings fail.
  ASSERT_TRUE(a.apply(a.mapWith({})));
  EXPECT_EQ(a.run->take(), Lines{"ip -force -batch - <<route del 100.64.0.2/32 dev qmt0\n"});
  auto get = a.eng->wgGet();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->find("public_key="), std::string::npos) << *get;
  EXPECT_FALSE(a.sh({"ping", "-c", "1", "-W", "1", b.mesh}));
}

// A peer's new connections and datagrams to this node's mesh address
// reach only sockets of root and of the node's owner: another local user
// who bound the port first gets nothing. A host on the underlay that routes
// the mesh address at the node reaches nothing of it.
TEST_F(EngineNamespaceTest, NewFlowsFromPeersReachOnlyRootAndTheOwner) {
  ASSERT_TRUE(a.apply(a.mapWith({&b})));
  ASSERT_TRUE(b.apply(b.mapWith({&a})));
  ASSERT_TRUE(pingUntilAnswered(a, b.mesh));

  struct Listener {
    uid_t uid;
    std::uint16_t port;
    int fd = -1;
  } tcp[] = {{kOther, 41119}, {0, 41120}, {kOwner, 41115}}, udp[] = {{kOther, 41119}, {0, 41120}, {kOwner, 41115}};
  b.thread->Run([&] {
    for (auto& l : tcp) l.fd = boundAs(l.uid, SOCK_STREAM, b.mesh, l.port);
    for (auto& l : udp) l.fd = boundAs(l.uid, SOCK_DGRAM, b.mesh, l.port);
  });
  // A connection from a to b's port: 0 when it is made, else its error
  // (ETIMEDOUT after the limit).
  auto connectTo = [&](std::uint16_t port) {
    int cs = -1;
    a.thread->Run([&] { cs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
    sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(port)};
    ::inet_pton(AF_INET, b.mesh.c_str(), &sa.sin_addr);
    (void)::connect(cs, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{cs, POLLOUT, 0};
    int err = ETIMEDOUT;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 10000) == 1) ::getsockopt(cs, SOL_SOCKET, SO_ERROR, &err, &len);
    ::close(cs);
    return err;
  };
  // A datagram from a to b's port: 0 when the listener got it, else the
  // error the sender learns (ETIMEDOUT when neither came within the limit).
  auto sendTo = [&](const Listener& l) {
    int us = -1;
    a.thread->Run([&] { us = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
    sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(l.port)};
    ::inet_pton(AF_INET, b.mesh.c_str(), &sa.sin_addr);
    (void)::connect(us, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    (void)::send(us, "clip", 4, 0);
    pollfd p[2] = {{l.fd, POLLIN, 0}, {us, POLLIN, 0}};
    int result = ETIMEDOUT;
    if (::poll(p, 2, 10000) > 0) {
      if (p[0].revents & POLLIN) {
        result = 0;
      } else {
        char c;
        result = ::recv(us, &c, 1, 0) < 0 ? errno : 0;
      }
    }
    ::close(us);
    return result;
  };
  for (const auto& l : tcp) ASSERT_GE(l.fd, 0);
  for (const auto& l : udp) ASSERT_GE(l.fd, 0);
  EXPECT_EQ(connectTo(41120), 0);  // root's
  EXPECT_EQ(connectTo(41115), 0);  // the owner's
  EXPECT_EQ(sendTo(udp[1]), 0);
  EXPECT_EQ(sendTo(udp[2]), 0);
  // The other user's ports answer as closed ones, and nothing reaches them.
  EXPECT_EQ(connectTo(41119), ECONNREFUSED);
  EXPECT_EQ(sendTo(udp[0]), ECONNREFUSED);
  pollfd quiet[2] = {{tcp[0].fd, POLLIN, 0}, {udp[0].fd, POLLIN, 0}};
  EXPECT_EQ(::poll(quiet, 2, 0), 0);
  for (const auto& l : tcp) ::close(l.fd);
  for (const auto& l : udp) ::close(l.fd);

  // A host on b's underlay that routes b's mesh address at b.
  ASSERT_TRUE(lab_.Add("lan"));
  ASSERT_TRUE(lab_.Link(b.ns, "veth2", "lan", "eth0", "10.99.8.1/24", "10.99.8.2/24"));
  ASSERT_TRUE(lab_.IP("lan", {"route", "add", b.mesh + "/32", "via", "10.99.8.1"}));
  ASSERT_TRUE(lab_.Exec("lan", {"ping", "-c", "1", "-W", "2", "10.99.8.1"})) << "the underlay itself works";
  EXPECT_FALSE(lab_.Exec("lan", {"ping", "-c", "1", "-W", "2", b.mesh}));
}

}  // namespace
}  // namespace qm::client
