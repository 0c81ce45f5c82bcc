// Who owns a local socket. The kernel's socket diagnostics (sock_diag) tell
// the user that made a socket: the far end of a loopback TCP connection, or
// the socket that takes new connections or datagrams on a port. Nothing here
// scans processes but Holder, which callers use only to name a process in a
// message.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace qm::sockowner {

enum class Proto { kTCP, kUDP };

// An IP address and port.
struct Endpoint {
  bool v6 = false;
  // IPv4: the first four bytes.
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
};
// "ip:port" or "[ip]:port".
errors::Expected<Endpoint> ParseEndpoint(std::string_view hostPort);
// An address without a port ("100.64.0.1", "fd7a::1").
errors::Expected<Endpoint> ParseAddress(std::string_view ip, std::uint16_t port);

// A socket as the kernel reports it.
struct Socket {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The socket of the TCP connection's end at `local` whose other end is
// `remote` (both "ip:port"). A server finds its caller's socket with the
// caller's address as local and its own as remote.
errors::Expected<Socket> TCPEnd(std::string_view local, std::string_view remote);

// The socket that would take a new connection (TCP: a listener) or a new
// datagram (UDP: a bound socket not connected to one peer) to addr: one
// bound to the address itself, else to its family's wildcard, else (for an
// IPv4 address) to the IPv6 wildcard. None when no socket would.
errors::Expected<std::optional<Socket>> Receiver(Proto proto, const Endpoint& addr);

// A socket to the kernel's socket diagnostics, kept for many questions.
// It answers about the network namespace it was made in, whichever thread
// asks later. One question at a time.
class Diag {
 public:
  Diag();
  ~Diag();
  Diag(const Diag&) = delete;
  Diag& operator=(const Diag&) = delete;
  errors::Expected<Socket> TCPEnd(std::string_view local, std::string_view remote);
  errors::Expected<std::optional<Socket>> Receiver(Proto proto, const Endpoint& addr);

 private:
  int fd_;
};

// A process holding a socket.
struct Process {
  int pid = 0;
  std::string name;  // its command name
  uid_t uid = 0;
};
// The first process found with a descriptor for the socket with this inode
// (a walk over every process's descriptors: for messages only).
std::optional<Process> Holder(std::uint64_t inode, const std::string& procRoot = "/proc");

// Whether a local service may be sent a secret: the socket that serves
// hostPort (its listener), or the far end of the connected TCP socket fd,
// must belong to root or to this process's own user; another user may have
// taken the port first. The refusal names the address and the user. A
// host name in hostPort is not looked at.
errors::Expected<void> ServedByRootOrSelf(std::string_view hostPort);
errors::Expected<void> PeerIsRootOrSelf(int fd);

// "user NAME" or "user UID" when the name is unknown.
std::string UserText(uid_t uid);

}  // namespace qm::sockowner
