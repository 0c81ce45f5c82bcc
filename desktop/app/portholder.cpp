#include "desktop/app/portholder.h"

#include <cerrno>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "internal/sockowner/sockowner.h"

namespace qm::desktop {

std::string PortHolder(std::string_view addr) {
  auto ep = sockowner::ParseEndpoint(addr);
  if (!ep) return "another program";
  auto s = sockowner::Receiver(sockowner::Proto::kTCP, *ep);
  if (!s || !*s) return "another program";
  if (auto p = sockowner::Holder((*s)->inode)) return fmt::format("\"{}\" (process {})", p->name, p->pid);
  return "a program of " + sockowner::UserText((*s)->uid);
}

std::string ListenFailure(const std::string& addr, const errors::Error& err) {
  if (err.Errno() != EADDRINUSE) return err.message();
  std::uint16_t port = 0;
  if (auto colon = addr.rfind(':'); colon != std::string::npos)
    std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port);
  std::string holder = PortHolder(addr);
  std::string line = fmt::format("port {} of {} is already in use, by {}", port, addr.substr(0, addr.rfind(':')), holder);
  if (holder == "a program of user root")
    line += " (the Quillmere service takes copies and files there itself unless it runs with --app-receives)";
  return line;
}

}  // namespace qm::desktop
