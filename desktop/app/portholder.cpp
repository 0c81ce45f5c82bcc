#include "desktop/app/portholder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace qm::desktop {

namespace {

namespace fs = std::filesystem;

struct Listening {
  std::string inode;
  unsigned uid = 0;
};

// The listening sockets on the port from one socket table.
void scan(const std::string& table, std::uint16_t port, std::vector<Listening>& out) {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // the column names
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned p = 0;
    auto hex = std::string_view(local).substr(colon + 1);
    if (std::from_chars(hex.data(), hex.data() + hex.size(), p, 16).ec != std::errc() || p != port) continue;
    Listening l;
    l.inode = inode;
    std::from_chars(uid.data(), uid.data() + uid.size(), l.uid);
    if (l.inode != "0") out.push_back(std::move(l));
  }
}

std::optional<std::string> processWith(const std::string& procRoot, const std::string& inode) {
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (fs::directory_iterator d(procRoot, ec), end; !ec && d != end; d.increment(ec)) {
    const std::string pid = d->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fec;
    for (fs::directory_iterator fd(d->path() / "fd", fec), fend; !fec && fd != fend; fd.increment(fec)) {
      std::error_code lec;
      if (fs::read_symlink(fd->path(), lec).string() != want) continue;
      std::string comm;
      std::getline(std::ifstream(d->path() / "comm"), comm);
      return fmt::format("\"{}\" (process {})", comm.empty() ? "?" : comm, pid);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string PortHolder(std::uint16_t port, const std::string& procRoot) {
  std::vector<Listening> found;
  scan(procRoot + "/net/tcp", port, found);
  scan(procRoot + "/net/tcp6", port, found);
  for (const auto& l : found)
    if (auto p = processWith(procRoot, l.inode)) return *p;
  if (!found.empty()) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(found.front().uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr)
      return fmt::format("a program of user {}", res->pw_name);
    return fmt::format("a program of user {}", found.front().uid);
  }
  return "another program";
}

std::string ListenFailure(const std::string& addr, const errors::Error& err) {
  if (err.Errno() != EADDRINUSE) return err.message();
  std::uint16_t port = 0;
  if (auto colon = addr.rfind(':'); colon != std::string::npos)
    std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port);
  std::string holder = PortHolder(port);
  std::string line = fmt::format("port {} of {} is already in use, by {}", port, addr.substr(0, addr.rfind(':')), holder);
  if (holder == "a program of user root")
    line += " (the Quillmere service takes copies and files there itself unless it runs with --app-receives)";
  return line;
}

}  // namespace qm::desktop
