// Network namespaces for tests: a Lab creates uniquely named namespaces,
// runs iproute2 and nftables commands in them, runs code on threads that
// have entered one, starts programs inside them, and when it is destroyed
// stops those programs and deletes every namespace it made, also after a
// failed test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/errors.h"
#include "testing/wait/wait.h"

namespace qm::netnstest {

// What a test needs of the machine besides root: programs looked up in the
// system directories, and the TUN device.
struct Needs {
  std::vector<std::string> programs = {"ip", "nft"};
  bool tun = false;
};

// Empty when the machine can run the namespace tests that need `needs`;
// otherwise why not (not root, a program or /dev/net/tun missing).
std::string Unavailable(const Needs& needs = {});

// The nftables rules of a NAT namespace whose outside interface is "wan":
// the given postrouting lines (by default a plain masquerade: one outside
// port per inside socket), and nothing admitted from outside that the
// inside did not start.
std::string NATRules(const std::vector<std::string>& postrouting = {"oifname \"wan\" masquerade"});

// A UDP socket of the calling thread's namespace bound to addr:port (IPv4),
// allowed to send broadcasts; -1 when it cannot be bound.
int UDPSocket(const std::string& addr, std::uint16_t port);

// A thread that has entered a network namespace and runs what it is given,
// one function after the other. Everything made there (sockets, devices,
// threads it starts, commands it runs) belongs to that namespace.
class Thread {
 public:
  // Enters the namespace file at path (/run/netns/<name>).
  static errors::Expected<std::unique_ptr<Thread>> Enter(const std::string& path);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs fn on the thread and waits for it.
  void Run(std::function<void()> fn);

 private:
  Thread() = default;
  void loop();

  std::thread t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> work_;
  bool stop_ = false;
};

using testwait::Eventually;

// The command line that runs argv with runDir in place of /run/corvale,
// where a service writes its token files by default (each `ip netns exec`
// has a private mount table).
std::vector<std::string> WithRunDir(const std::string& runDir, std::vector<std::string> argv);

class Lab {
 public:
  // Namespaces are named "<prefix>-<pid>-<name>".
  explicit Lab(std::string prefix);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Creates a namespace with its loopback up.
  errors::Expected<void> Add(const std::string& name);
  // The namespace's full name.
  std::string Name(const std::string& name) const;
  // Runs a program inside the namespace (`ip netns exec`), with standard
  // input when given, and returns its standard output.
  errors::Expected<std::string> Exec(const std::string& name, std::vector<std::string> argv,
                                     std::optional<std::string> input = std::nullopt);
  // Runs `ip -n <ns> <args...>`.
  errors::Expected<void> IP(const std::string& name, std::vector<std::string> args);
  // A veth pair between two namespaces (or two interfaces in one), with the
  // given interface names, both up; each end gets its address ("10.0.0.1/24")
  // when one is given.
  errors::Expected<void> Link(const std::string& a, const std::string& ifA, const std::string& b,
                              const std::string& ifB, const std::string& addrA = {}, const std::string& addrB = {});
  // A star of namespaces, each made here: hub routes between the spokes.
  // The i-th spoke (counted from 1) is joined to the hub on <net>.<i>.0/24,
  // the hub's end "o<spoke>" at .1 and the spoke's "eth0" at .2, with its
  // default route through the hub; the hub holds <net>.0.1 on its loopback
  // for the test's servers. net is the first two bytes, as "10.98".
  errors::Expected<void> Star(const std::string& hub, const std::vector<std::string>& spokes, const std::string& net);
  // Runs fn on a new thread that has entered the namespace, and waits for
  // it. Threads that fn starts stay in the namespace.
  errors::Expected<void> Run(const std::string& name, const std::function<void()>& fn);
  // Runs make on a thread inside the namespace, so that the threads and
  // sockets it makes live there, and returns its result (an Expected).
  template <class F>
  auto Within(const std::string& name, F make) -> decltype(make()) {
    std::optional<decltype(make())> made;
    if (auto r = Run(name, [&] { made.emplace(make()); }); !r) return std::unexpected(r.error());
    return std::move(*made);
  }
  // A thread that stays in the namespace for several calls; destroy it
  // before the Lab.
  errors::Expected<std::unique_ptr<Thread>> Enter(const std::string& name);

  // Starts a program inside the namespace with its output discarded. It is
  // ended (SIGTERM, then waited for) when the Lab is destroyed.
  errors::Expected<pid_t> Start(const std::string& name, std::vector<std::string> argv);
  // True while a program from Start runs.
  bool Running(pid_t pid);
  // Starts the userspace WireGuard device (wireguard-go) for interface
  // ifname inside the namespace and waits until its configuration socket
  // is there. The socket's path is shared by all namespaces, so the name
  // must be unique on the machine.
  errors::Expected<void> WireGuardGo(const std::string& name, const std::string& ifname);

 private:
  std::string prefix_;
  std::vector<std::string> made_;
  std::vector<pid_t> started_;
};

}  // namespace qm::netnstest
