// The infrastructure addresses of a map: the addresses the node must reach
// outside the tunnel.
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include "internal/client/engine/engine_parts.h"
#include "internal/netio/tcp_stream.h"

namespace qm::client {

using netaddr::Addr;

namespace {

std::vector<Addr> addrsOf(const addrinfo* res) {
  std::vector<Addr> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto ap = netaddr::AddrPort::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (ap.IsValid() && ap.addr().Unmap().Is4()) out.push_back(ap.addr().Unmap());
  }
  return out;
}

}  // namespace

std::vector<Addr> lookupIPv4(const std::string& host, std::chrono::nanoseconds limit) {
  return resolveIPv4(host, limit).value_or(std::vector<Addr>{});
}

errors::Expected<std::vector<Addr>> resolveIPv4(const std::string& host, std::chrono::nanoseconds limit) {
#ifdef __GLIBC__
  // An asynchronous lookup, so that a slow resolver costs at most the limit.
  // A request the resolver is still working on when the limit passes cannot
  // be taken back; it stays allocated for the resolver's worker.
  struct request {
    std::string name;
    addrinfo hints{};
    gaicb cb{};
    gaicb* list[1] = {&cb};
  };
  auto* r = new request{.name = host};
  r->hints.ai_family = AF_INET;
  r->hints.ai_socktype = SOCK_STREAM;
  r->cb.ar_name = r->name.c_str();
  r->cb.ar_request = &r->hints;
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, r->list, 1, nullptr); rc != 0) {
    delete r;
    return errors::Fail("lookup {}: {}", host, ::gai_strerror(rc));
  }
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  deadline.tv_nsec += static_cast<long>(ns % 1'000'000'000);
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1'000'000'000;
  }
  while (::gai_error(&r->cb) == EAI_INPROGRESS) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t left = (deadline.tv_sec - now.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - now.tv_nsec);
    if (left <= 0) break;
    timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    const gaicb* const waitList[1] = {&r->cb};
    (void)::gai_suspend(waitList, 1, &wait);
  }
  int rc = ::gai_error(&r->cb);
  if (rc == EAI_INPROGRESS) {
    if (::gai_cancel(&r->cb) == EAI_CANCELED) delete r;
    return errors::Fail("lookup {}: timed out", host);
  }
  if (rc != 0) {
    delete r;
    return errors::Fail("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::vector<Addr> out = addrsOf(r->cb.ar_result);
  ::freeaddrinfo(r->cb.ar_result);
  delete r;
  return out;
#else
  (void)limit;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return errors::Fail("lookup {}: {}", host, ::gai_strerror(rc));
  }
  auto out = addrsOf(res);
  ::freeaddrinfo(res);
  return out;
#endif
}

errors::Expected<std::vector<Addr>> dnsPlane::lookupOutside(const task::Context& ctx, const std::string& name) {
  std::chrono::nanoseconds limit = std::chrono::seconds(5);
  if (auto d = ctx.Deadline()) limit = std::min(limit, std::chrono::nanoseconds(*d - ctx.MonoNow()));
  if (ctx.Done() || limit.count() <= 0) return std::unexpected(ctx.Err().value_or(task::DeadlineExceeded));
  return resolveIPv4(name, limit);
}

std::string urlHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

infraSet infraCache::set(const State& st, const mapResponse& map) {
  infraSet out;
  for (const Peer& p : map.peers) {
    for (const std::string& e : p.endpoints) {
      if (auto ap = netaddr::AddrPort::Parse(e)) out.insert(ap->addr().Unmap());
    }
  }

  std::vector<std::string> hosts;
  if (std::string h = urlHost(st.serverUrl); !h.empty()) hosts.push_back(std::move(h));
  if (map.relay) {
    if (std::string h = urlHost(map.relay->url); !h.empty()) hosts.push_back(std::move(h));
  }
  for (const std::string& s : map.stun) {
    if (auto hp = netio::SplitHostPort(s); hp && !hp->first.empty()) hosts.push_back(hp->first);
  }

  Time now = clk_->Now();
  if (!at_ || now.Sub(*at_) > kCacheFor) {
    resolved_.clear();
    at_ = now;
  }
  for (const std::string& h : hosts) {
    if (auto a = Addr::Parse(h)) {
      out.insert(a->Unmap());
      continue;
    }
    auto it = resolved_.find(h);
    // A failed lookup is kept as an empty list: it is tried again only with
    // the next cache.
    if (it == resolved_.end()) it = resolved_.emplace(h, lookup_(h, kLookupLimit)).first;
    out.insert(it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace qm::client
