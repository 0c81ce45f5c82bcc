// For tests: what this process holds (threads, descriptors, the listening
// socket of a port), read from the kernel, to check a server's cost and to
// break its listener underneath it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace qm::netio {

// Threads of this process now.
inline int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Open descriptors of this process now.
inline int DescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// The descriptor of this process that listens on the IPv4 port, or -1.
inline int ListenerFd(std::uint16_t port) {
  for (int fd = 0; fd < 4096; fd++) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || listening == 0) continue;
    if (ntohs(a.sin_port) == port) return fd;
  }
  return -1;
}

}  // namespace qm::netio
