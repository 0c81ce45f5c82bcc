// Pointing the operating system's resolver at DazizODE.
//
// macOS (darwinResolver): one file per domain in /etc/resolver naming the
// mesh address as its nameserver, and a search file; the nameservers the
// system had come from `scutil --dns`, and the caches are flushed after
// each change.
//
// Linux (linuxResolver): resolv.conf names DazizODE as the one nameserver
// (it forwards what it does not answer) with the network's search domains.
// Inside a named network namespace that is the namespace's own file
// /etc/netns/<name>/resolv.conf, which `ip netns exec` shows the programs
// of the namespace; on the machine itself /etc/resolv.conf, only when host
// changes are allowed. The file that was there before is kept aside and put
// back on close.
//
// Both take a file root (tests point it at a temporary folder) that comes
// before every absolute path they touch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/client/dns/dazizode.h"
#include "internal/command/command.h"
#include "internal/errors/errors.h"
#include "internal/task/context.h"

namespace qm::client {

// The first line of every file the node writes for the resolver.
inline constexpr std::string_view kResolverHeader = "# Managed by the corvale client; changes are overwritten.";
inline constexpr std::string_view kSearchFile = "search.corvale";

// Wrapped by setDNS when the system keeps its own nameservers for names
// outside the planned domains although the map lists global ones.
extern const errors::Error ErrDNSAppliedInPart;

class osResolver {
 public:
  virtual ~osResolver() = default;
  // Brings the system in line with the plan.
  virtual errors::Expected<void> setDNS(const osDNS& plan) = 0;
  // Undoes what setDNS did; failures are ignored.
  virtual void clearDNS() = 0;
  // The nameservers the system uses without the node.
  virtual std::vector<std::string> osUpstreams() = 0;
};

// A name that may become a file of /etc/resolver: safeDomain, no empty
// label (".", "..", ".x", "a..b" would name the folder, its parent or a
// hidden file), and not the search file's name.
bool resolverFileName(std::string_view name);

class darwinResolver final : public osResolver {
 public:
  explicit darwinResolver(command::Runner& runner, std::string root = {}, task::Context ctx = {})
      : runner_(runner), root_(std::move(root)), ctx_(std::move(ctx)) {}

  errors::Expected<void> setDNS(const osDNS& plan) override;
  void clearDNS() override;
  std::vector<std::string> osUpstreams() override;
  // The names of the node's own files, in name order.
  std::vector<std::string> ourResolverFiles();
  void flushDNSCache();

 private:
  std::string dir() const { return root_ + "/etc/resolver"; }

  command::Runner& runner_;
  std::string root_;
  task::Context ctx_;
};

struct linuxResolverOptions {
  // Change /etc/resolv.conf outside a network namespace.
  bool allowHostChanges = false;
  std::string root;
  // Where the namespace check looks (tests point these at a fake tree).
  std::string procRoot = "/proc";
  std::string netnsDir = "/run/netns";
};

class linuxResolver final : public osResolver {
 public:
  explicit linuxResolver(linuxResolverOptions opts = {}) : opts_(std::move(opts)) {}

  errors::Expected<void> setDNS(const osDNS& plan) override;
  void clearDNS() override;
  std::vector<std::string> osUpstreams() override;

  struct paths {
    std::string file;    // the resolv.conf the node writes
    std::string saved;   // where the file that was there before is kept
    std::string folder;  // the namespace's folder under /etc/netns, or empty
  };
  // The files for the calling thread's network namespace; ErrHostRefused
  // outside one unless host changes are allowed.
  errors::Expected<paths> where() const;

 private:
  linuxResolverOptions opts_;
  std::optional<paths> written_;  // set by a successful setDNS, until clearDNS
};

// The nameservers of a resolv.conf text, in order.
std::vector<std::string> parseResolvConf(std::string_view text);

}  // namespace qm::client
