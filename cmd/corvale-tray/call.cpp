#include "cmd/corvale-tray/call.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/clock/clock.h"
#include "internal/files/fd.h"
#include "internal/sockowner/sockowner.h"

namespace qm::tray {
namespace {

using Fd = files::Fd;

errors::Error fail(std::string_view text) { return errors::Errorf("{}", text); }

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

clock::MonoTime deadlineIn(std::chrono::milliseconds d) { return clock::System().MonoNow() + d; }

int remainingMs(clock::MonoTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::System().MonoNow()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events; false when the deadline passed.
enum class Wait { Ready, Late, Broken };
Wait waitFor(int fd, short events, clock::MonoTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return Wait::Ready;
    if (n == 0) return Wait::Late;
    if (errno != EINTR) return Wait::Broken;
  }
}

}  // namespace

errors::Expected<void> Call(const Endpoint& ep, std::string_view method, std::string_view path,
                            const std::optional<Json>& body, Json* answer) {
  std::ifstream tf(ep.tokenPath);
  if (!tf) return std::unexpected(fail(kNotRunning));
  std::stringstream tokenText;
  tokenText << tf.rdbuf();
  if (tf.bad()) return std::unexpected(fail(kNotRunning));
  std::string token = trim(tokenText.str());

  std::string payload;
  if (body) payload = body->dump(-1, ' ', false, Json::error_handler_t::replace);

  Fd s;
  s.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return std::unexpected(fail(kNotRunning));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(ep.port));
  if (::inet_pton(AF_INET, ep.host.c_str(), &sa.sin_addr) != 1) return std::unexpected(fail(kNotRunning));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(fail(kNotRunning));
    if (waitFor(s.get(), POLLOUT, deadlineIn(ep.connectLimit)) != Wait::Ready)
      return std::unexpected(fail(kNotRunning));
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0)
      return std::unexpected(fail(kNotRunning));
  }
  // Another user may hold the port: the token goes only to root's service
  // (or a program of this user's own).
  if (auto r = sockowner::PeerIsRootOrSelf(s.get()); !r) return std::unexpected(r.error());
  auto deadline = deadlineIn(ep.exchangeLimit);

  std::string req = fmt::format("{} {} HTTP/1.0\r\nHost: {}:{}\r\n{}: {}\r\n", method, path, ep.host, ep.port,
                                "X-Corvale-Token", token);
  req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n", payload.size());
  req += payload;
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = ::send(s.get(), req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto w = waitFor(s.get(), POLLOUT, deadline);
      if (w == Wait::Late) return std::unexpected(fail(kNoAnswer));
      if (w == Wait::Broken) return std::unexpected(fail(kNotRunning));
      continue;
    }
    return std::unexpected(fail(kNotRunning));
  }

  std::string resp;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n > 0) {
      resp.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto w = waitFor(s.get(), POLLIN, deadline);
      if (w == Wait::Late) return std::unexpected(fail(kNoAnswer));
      if (w == Wait::Broken) return std::unexpected(fail(kNotRunning));
      continue;
    }
    return std::unexpected(fail(kNotRunning));
  }

  auto split = resp.find("\r\n\r\n");
  if (split == std::string::npos) return std::unexpected(fail(kNotRunning));
  std::string_view head(resp.data(), split);
  std::string_view respBody(resp.data() + split + 4, resp.size() - split - 4);
  std::string_view statusLine = head.substr(0, head.find("\r\n"));
  // At most three parts: protocol, code, reason phrase.
  auto sp1 = statusLine.find(' ');
  if (sp1 == std::string_view::npos) return std::unexpected(fail(kNotRunning));
  std::string_view rest = statusLine.substr(sp1 + 1);
  auto sp2 = rest.find(' ');
  std::string_view codeText = rest.substr(0, sp2);
  int code = 0;
  if (codeText.empty() || codeText.size() > 3) return std::unexpected(fail(kNotRunning));
  for (char c : codeText) {
    if (c < '0' || c > '9') return std::unexpected(fail(kNotRunning));
    code = code * 10 + (c - '0');
  }
  if (code < 300) {
    if (!answer) return {};
    auto j = Json::parse(respBody, nullptr, false);
    if (j.is_discarded()) return std::unexpected(errors::Errorf("decode answer: not JSON"));
    *answer = std::move(j);
    return {};
  }
  auto j = Json::parse(respBody, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty())
    return std::unexpected(errors::Errorf("{}", j["error"].get<std::string>()));
  return std::unexpected(errors::Errorf("{}", rest));
}

}  // namespace qm::tray
