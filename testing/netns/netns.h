// Network namespaces for tests: a Lab creates uniquely named namespaces,
// runs iproute2 and nftables commands in them, runs code on a thread that
// has entered one, and deletes every namespace it made when it is destroyed,
// also after a failed test.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::netnstest {

// Empty when the machine can run namespace tests; otherwise why not (not
// root, `ip` or `nft` missing).
std::string Unavailable();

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
  // input when given.
  errors::Expected<std::string> Exec(const std::string& name, std::vector<std::string> argv,
                                     std::optional<std::string> input = std::nullopt);
  // Runs `ip -n <ns> <args...>`.
  errors::Expected<void> IP(const std::string& name, std::vector<std::string> args);
  // A veth pair between two namespaces, with the given interface names.
  errors::Expected<void> Link(const std::string& a, const std::string& ifA, const std::string& b,
                              const std::string& ifB);
  // Runs fn on a new thread that has entered the namespace, and waits for
  // it. Threads that fn starts stay in the namespace.
  errors::Expected<void> Run(const std::string& name, const std::function<void()>& fn);

 private:
  std::string prefix_;
  std::vector<std::string> made_;
};

}  // namespace qm::netnstest
