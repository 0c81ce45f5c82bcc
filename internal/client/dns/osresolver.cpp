#include "internal/client/dns/osresolver.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "internal/client/records/addrplan.h"
#include "internal/files/files.h"
#include "internal/osnet/osnet.h"
#include "internal/osnet/parsers.h"

namespace qm::client {

const errors::Error ErrDNSAppliedInPart("DNS applied in part");

namespace {

bool ours(const std::optional<std::string>& contents) {
  return contents && contents->starts_with(kResolverHeader);
}

// A domain as it may stand on a search line: no blank or control character
// that would end the line or the word.
bool searchWord(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

errors::Expected<void> writeFile(const std::string& path, std::string_view data) {
  if (auto w = files::WriteFileAtomic(path, data); !w) return w;
  if (::chmod(path.c_str(), 0644) != 0) return errors::FailErrno(errno, "chmod " + path);
  return {};
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool resolverFileName(std::string_view name) {
  if (!safeDomain(name) || name.front() == '.' || name.find("..") != std::string_view::npos) return false;
  return name != kSearchFile;
}

std::vector<std::string> darwinResolver::ourResolverFiles() {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir().c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    auto c = files::ReadFile(dir() + "/" + name);
    if (c && ours(*c)) out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void darwinResolver::flushDNSCache() {
  (void)runner_.Run(ctx_, {"dscacheutil", "-flushcache"});
  (void)runner_.Run(ctx_, {"killall", "-HUP", "mDNSResponder"});
}

std::vector<std::string> darwinResolver::osUpstreams() {
  auto out = runner_.Run(ctx_, {"scutil", "--dns"});
  if (!out) return {};
  return osnet::parseScutilDNS(out->out);
}

errors::Expected<void> darwinResolver::setDNS(const osDNS& plan) {
  std::string nameserver = fmt::format("{}\nnameserver {}\n", kResolverHeader, plan.resolver);
  std::map<std::string, std::string> want;
  auto add = [&](const std::string& name) {
    if (resolverFileName(name)) want[name] = nameserver;
  };
  add(plan.domain);
  for (const auto& a : plan.aliases) add(a);
  for (const auto& r : plan.routes) add(r);
  for (const auto& f : plan.forwards) add(f);
  std::vector<std::string> search;
  if (searchWord(plan.domain)) search.push_back(plan.domain);
  for (const auto& s : plan.search) {
    if (searchWord(s)) search.push_back(s);
  }
  want[std::string(kSearchFile)] = fmt::format("{}\nsearch {}\n", kResolverHeader, fmt::join(search, " "));

  if (auto m = files::MkdirAll(dir(), 0755); !m) return m;
  for (const std::string& name : ourResolverFiles()) {
    if (want.count(name) == 0) (void)::unlink((dir() + "/" + name).c_str());
  }
  for (const auto& [name, contents] : want) {
    std::string path = dir() + "/" + name;
    auto cur = files::ReadFile(path);
    if (cur && *cur && !ours(*cur)) {
      return errors::Fail("{} exists and isn't ours; names under {} won't resolve", "/etc/resolver/" + name, name);
    }
    if (auto w = writeFile(path, contents); !w) return w;
  }
  flushDNSCache();
  if (plan.all) {
    return errors::Fail(errors::Wrapf(
        ErrDNSAppliedInPart,
        "{}: machine names, split DNS and search domains work, but macOS keeps its own nameservers for everything else",
        ErrDNSAppliedInPart));
  }
  return {};
}

void darwinResolver::clearDNS() {
  for (const std::string& name : ourResolverFiles()) (void)::unlink((dir() + "/" + name).c_str());
  flushDNSCache();
}

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto word = [&]() {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      auto end = line.find_first_of(" \t\r#;");
      std::string_view w = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view() : line.substr(end);
      return w;
    };
    if (word() != "nameserver") continue;
    std::string_view ns = word();
    if (!ns.empty()) out.emplace_back(ns);
  }
  return out;
}

errors::Expected<linuxResolver::paths> linuxResolver::where() const {
  const std::string& r = opts_.root;
  if (osnet::insideNetNamespace(opts_.procRoot, opts_.netnsDir)) {
    auto name = osnet::netNamespaceName(opts_.procRoot, opts_.netnsDir);
    // An unnamed namespace shares /etc with the machine: its resolver is
    // the machine's.
    if (!name) {
      if (!opts_.allowHostChanges) return errors::Fail(osnet::ErrHostRefused);
    } else {
      std::string folder = r + "/etc/netns/" + *name;
      // Beside the folder, not in it: `ip netns exec` mounts every file of
      // the folder over /etc.
      return paths{folder + "/resolv.conf", r + "/etc/netns/" + *name + ".resolv.pre-corvale.conf", folder};
    }
  } else if (!opts_.allowHostChanges) {
    return errors::Fail(osnet::ErrHostRefused);
  }
  return paths{r + "/etc/resolv.conf", r + "/etc/resolv.pre-corvale.conf", {}};
}

std::vector<std::string> linuxResolver::osUpstreams() {
  std::vector<std::string> candidates;
  if (auto p = where()) {
    candidates.push_back(p->saved);
    candidates.push_back(p->file);
  }
  // Inside a namespace without its own file, the machine's.
  candidates.push_back(opts_.root + "/etc/resolv.conf");
  for (const std::string& path : candidates) {
    auto c = files::ReadFile(path);
    if (!c || !*c || ours(*c)) continue;
    std::vector<std::string> out;
    for (std::string& ns : parseResolvConf(**c)) {
      auto a = serverAddr(ns);
      // A mesh address would be a node's own resolver.
      if (a && kMeshPrefix.Contains(a->addr())) continue;
      out.push_back(std::move(ns));
    }
    return out;
  }
  return {};
}

errors::Expected<void> linuxResolver::setDNS(const osDNS& plan) {
  auto p = where();
  if (!p) return std::unexpected(p.error());
  std::vector<std::string> search;
  if (searchWord(plan.domain)) search.push_back(plan.domain);
  for (const auto& s : plan.search) {
    if (searchWord(s)) search.push_back(s);
  }
  std::string text = fmt::format("{}\nnameserver {}\n", kResolverHeader, plan.resolver);
  if (!search.empty()) text += fmt::format("search {}\n", fmt::join(search, " "));

  if (!p->folder.empty()) {
    if (auto m = files::MkdirAll(p->folder, 0755); !m) return m;
  }
  auto cur = files::ReadFile(p->file);
  if (!cur && !errors::IsNotExist(cur.error()) && cur.error().Errno() != ELOOP) return std::unexpected(cur.error());
  // What stands there and is not ours (a file or a link, as systemd-resolved
  // makes it) is moved aside whole; a file of ours left by an earlier run
  // keeps the one saved then.
  bool isOurs = cur && ours(*cur);
  if (exists(p->file) && !isOurs) {
    if (::rename(p->file.c_str(), p->saved.c_str()) != 0) {
      return errors::FailErrno(errno, fmt::format("keep {} as {}", p->file, p->saved));
    }
  }
  written_ = *p;
  return writeFile(p->file, text);
}

void linuxResolver::clearDNS() {
  std::optional<paths> p = written_;
  if (!p) {
    auto w = where();
    if (!w) return;
    p = *w;
  }
  written_.reset();
  auto cur = files::ReadFile(p->file);
  // A file someone else wrote since stays.
  if (exists(p->file) && !(cur && ours(*cur))) return;
  if (exists(p->saved)) {
    (void)::rename(p->saved.c_str(), p->file.c_str());
  } else {
    (void)::unlink(p->file.c_str());
    if (!p->folder.empty()) (void)::rmdir(p->folder.c_str());  // only when it is empty
  }
}

}  // namespace qm::client
