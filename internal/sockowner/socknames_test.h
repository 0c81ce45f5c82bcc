// The "ip:port" texts of a TCP connection's two ends, as TCPEnd takes them,
// for the tests of this package and of those that ask it about callers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <fmt/format.h>

namespace qm::sockowner {

// Which end of fd's connection.
enum class End {
  kLocal,  // fd's own address (getsockname)
  kPeer,   // the other side's (getpeername)
};

// The IPv4 address and port of that end of fd, as "ip:port".
inline std::string NameOf(int fd, End end) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (end == End::kPeer) {
    getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  } else {
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  }
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(sa.sin_port));
}

}  // namespace qm::sockowner
