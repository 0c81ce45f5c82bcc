// The installed-app check on Linux: the caller of a loopback connection is
// the process that owns the connection's other end (its socket's inode in
// the kernel's TCP table, then the process holding a descriptor for it), and
// the installed app is the `desktop` program beside the service's own. The
// caller's user is the one the kernel's table names for that socket.
#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/daemon/server.h"

namespace qm::daemon {
namespace {

namespace fs = std::filesystem;

// "ip:port" or "[ip]:port" as the kernel's table writes it ("0100007F:1388").
std::optional<std::pair<std::string, bool>> tableAddr(std::string_view hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(hostPort.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = 0;
  for (char c : hostPort.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::pair{fmt::format("{:08X}:{:04X}", v4.s_addr, port), false};
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    std::string s;
    for (int i = 0; i < 4; i++) {
      std::uint32_t w;
      std::memcpy(&w, &v6.s6_addr[i * 4], 4);
      s += fmt::format("{:08X}", w);
    }
    return std::pair{fmt::format("{}:{:04X}", s, port), true};
  }
  return std::nullopt;
}

// The kernel's record of the socket whose local end is `local` and remote
// end `remote`: its inode and the user that made it.
struct socketRow {
  std::string inode;
  uid_t uid = 0;
};
std::optional<socketRow> findSocket(const fs::path& table, const std::string& local, const std::string& remote) {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, inode;
    if (!(in >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (loc != local || rem != remote || inode == "0") continue;
    socketRow row{inode};
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), row.uid);
    if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return row;
  }
  return std::nullopt;
}

// The row of the caller's end of a loopback connection.
errors::Expected<socketRow> callerSocket(const fs::path& root, std::string_view remote, std::string_view local) {
  auto caller = tableAddr(remote);
  auto us = tableAddr(local);
  if (!caller || !us) return errors::Fail("not an address: {} {}", remote, local);
  auto row = findSocket(root / "net" / (caller->second ? "tcp6" : "tcp"), caller->first, us->first);
  if (!row) return errors::Fail("no connection from {} in the kernel's table", remote);
  return *row;
}

}  // namespace

AppCheck LinuxAppCheck(std::string installedApp, std::string procRoot) {
  AppCheck c;
  c.callerExe = [procRoot](std::string_view remote, std::string_view local) -> errors::Expected<std::string> {
    fs::path root(procRoot);
    auto row = callerSocket(root, remote, local);
    if (!row) return errors::Fail(row.error());
    const std::string want = "socket:[" + row->inode + "]";
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator(root, ec)) {
      std::string pid = proc.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code fdEc;
      for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
        std::error_code linkEc;
        if (fs::read_symlink(fd.path(), linkEc).string() != want) continue;
        auto exe = fs::read_symlink(proc.path() / "exe", linkEc);
        if (linkEc) return errors::Fail("the caller's program: {}", linkEc.message());
        return exe.string();
      }
    }
    return errors::Fail("no process holds the connection from {}", remote);
  };
  c.callerUID = [procRoot](std::string_view remote, std::string_view local) -> errors::Expected<uid_t> {
    auto row = callerSocket(fs::path(procRoot), remote, local);
    if (!row) return errors::Fail(row.error());
    return row->uid;
  };
  c.installedApp = [installedApp](std::string_view exe) { return !installedApp.empty() && exe == installedApp; };
  return c;
}

std::string InstalledAppPath() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (self.parent_path() / "desktop").string();
}

}  // namespace qm::daemon
