#include "internal/client/dns/dazizode.h"

#include <openssl/rand.h>

#include <algorithm>

#include "internal/client/records/addrplan.h"

namespace qm::client {

using netaddr::Addr;

namespace {

constexpr auto kPassOnLimit = std::chrono::seconds(5);
constexpr auto kForwardLimit = std::chrono::seconds(4);

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// n is k, or lies under k ("." + k ends it).
bool atOrUnder(std::string_view n, std::string_view k) {
  return n == k || (n.size() > k.size() && endsWith(n, k) && n[n.size() - k.size() - 1] == '.');
}

// A message with QR clear. Responses get no reply: two servers would answer
// each other's answers for ever.
bool isQuery(std::span<const std::uint8_t> m) { return m.size() >= 3 && (m[2] & 0x80) == 0; }

bool singleLabel(std::string_view n) { return std::count(n.begin(), n.end(), '.') == 1; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string fqdn(std::string_view name) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  std::string out = lower(name);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

bool safeDomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::optional<std::string> questionName(std::span<const std::uint8_t> query) {
  auto q = parseQuery(query);
  if (!q) return std::nullopt;
  std::string n = lower(q->question.name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

void dazizODE::setRecords(const std::string& domain, const Peer& self, const std::vector<Peer>& peers,
                          const std::vector<ServiceInfo>& services) {
  std::string canon = fqdn(domain);
  std::string d = canon.substr(0, canon.size() - 1);
  std::unordered_map<std::string, Addr> recs;
  recs.reserve(peers.size() + services.size() + 1);
  auto enter = [&](const std::string& name, const std::string& ip) {
    auto a = Addr::Parse(ip);
    if (!a || name.empty() || !kMeshPrefix.Contains(*a)) return;
    recs.insert_or_assign(fqdn(name + "." + d), *a);
  };
  enter(self.name, self.ipv4);
  for (const Peer& p : peers) enter(p.name, p.ipv4);
  for (const ServiceInfo& s : services) enter(s.name, s.vip);
  task::WriterLock lock(mu_);
  domain_ = std::move(canon);
  records_ = std::move(recs);
}

void dazizODE::setApps(const std::map<std::string, std::vector<Addr>>& apps) {
  std::map<std::string, std::vector<Addr>> out;
  for (const auto& [name, addrs] : apps) {
    auto& list = out[fqdn(name)];
    for (const Addr& a : addrs) {
      if (a.Is4()) list.push_back(a);
    }
  }
  task::WriterLock lock(mu_);
  apps_ = std::move(out);
}

void dazizODE::setForwards(const std::map<std::string, Addr>& forwards) {
  std::map<std::string, Addr> out;
  for (const auto& [name, a] : forwards) {
    if (a.Is4()) out[fqdn(name)] = a;
  }
  task::WriterLock lock(mu_);
  forwards_ = std::move(out);
}

void dazizODE::setHooks(learnFn learn, waitRoutesFn waitRoutes, claimsFn claims) {
  task::WriterLock lock(mu_);
  learn_ = std::move(learn);
  waitRoutes_ = std::move(waitRoutes);
  claims_ = std::move(claims);
}

std::optional<Addr> dazizODE::forwardForLocked(const std::string& n) {
  std::optional<Addr> best;
  std::size_t bestLen = 0;
  for (const auto& [k, a] : forwards_) {
    if (atOrUnder(n, k) && (!best || k.size() > bestLen)) {
      best = a;
      bestLen = k.size();
    }
  }
  return best;
}

std::optional<Addr> dazizODE::forwardFor(std::string_view name) {
  std::string n = fqdn(name);
  task::ReaderLock lock(mu_);
  return forwardForLocked(n);
}

std::optional<std::vector<Addr>> dazizODE::lookupLocked(std::string_view name) {
  std::string n = fqdn(name);
  if (!atOrUnder(n, domain_) || n == domain_) {
    for (const std::string& a : aliases_) {
      if (n.size() > a.size() && atOrUnder(n, a)) {
        n = n.substr(0, n.size() - a.size()) + domain_;
        break;
      }
    }
  }
  if (auto it = records_.find(n); it != records_.end()) return std::vector<Addr>{it->second};
  if (singleLabel(n)) {
    if (auto it = records_.find(n + domain_); it != records_.end()) return std::vector<Addr>{it->second};
  }
  if (auto it = apps_.find(n); it != apps_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::vector<Addr>> dazizODE::lookup(std::string_view name) {
  task::ReaderLock lock(mu_);
  return lookupLocked(name);
}

bool dazizODE::inDomainLocked(std::string_view name) {
  if (domain_.empty()) return false;
  std::string n = fqdn(name);
  if (atOrUnder(n, domain_)) return true;
  for (const std::string& a : aliases_) {
    if (atOrUnder(n, a)) return true;
  }
  return singleLabel(n);
}

bool dazizODE::inDomain(std::string_view name) {
  task::ReaderLock lock(mu_);
  return inDomainLocked(name);
}

errors::Expected<std::vector<std::uint8_t>> buildAnswer(std::span<const std::uint8_t> query,
                                                        const std::vector<Addr>& addrs, bool ok) {
  auto q = parseQuery(query);
  if (!q) return std::unexpected(q.error());
  dnsHeader h;
  h.id = q->header.id;
  h.qr = true;
  h.rd = q->header.rd;
  h.ra = true;
  h.rcode = ok ? kRcodeOK : kRcodeServFail;
  return buildReply(h, q->question, addrs, kAnswerTTL);
}

errors::Expected<std::vector<std::uint8_t>> dazizODE::answer(std::span<const std::uint8_t> query) {
  auto q = parseQuery(query);
  if (!q) return std::unexpected(q.error());
  std::optional<std::vector<Addr>> found;
  bool inside = false;
  {
    task::ReaderLock lock(mu_);
    found = lookupLocked(q->question.name);
    if (!found) inside = inDomainLocked(q->question.name);
  }
  dnsHeader h;
  h.id = q->header.id;
  h.qr = true;
  h.aa = true;
  h.rd = q->header.rd;
  h.rcode = found ? kRcodeOK : inside ? kRcodeNXDomain : kRcodeRefused;
  return buildReply(h, q->question, found ? *found : std::vector<Addr>{}, kAnswerTTL);
}

std::optional<std::vector<std::uint8_t>> dazizODE::passOn(const task::Context& parent,
                                                          std::span<const std::uint8_t> query) {
  auto name = questionName(query);
  if (!name) return std::nullopt;
  learnFn learn;
  waitRoutesFn waitRoutes;
  std::optional<Addr> connector;
  {
    task::ReaderLock lock(mu_);
    learn = learn_;
    waitRoutes = waitRoutes_;
    connector = forwardForLocked(fqdn(*name));
  }
  if (!learn && !connector) return std::nullopt;
  auto [ctx, cancel] = task::WithTimeout(parent, kPassOnLimit);
  struct canceller {
    task::CancelFunc f;
    ~canceller() { f(); }
  } done{cancel};
  if (learn) {
    auto [addrs, handled] = learn(ctx, *name);
    if (handled) {
      auto r = buildAnswer(query, addrs, true);
      if (!r) return std::nullopt;
      return std::move(*r);
    }
  }
  if (!connector) return std::nullopt;
  auto reply = exchangeAddr(ctx, netaddr::AddrPort(*connector, kDNSPort), query);
  if (!reply) {
    logf_("DazizODE: ask connector {} about {}: {}", *connector, *name, reply.error());
    auto r = buildAnswer(query, {}, false);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  if (waitRoutes) waitRoutes(answerA(*reply));
  return std::move(*reply);
}

std::optional<std::vector<std::uint8_t>> dazizODE::forward(const task::Context& parent,
                                                           std::span<const std::uint8_t> query,
                                                           const std::string& name) {
  std::vector<std::string> ups;
  {
    task::ReaderLock lock(mu_);
    ups = fwd_.upstreams(name);
  }
  if (ups.empty()) return std::nullopt;
  auto [ctx, cancel] = task::WithTimeout(parent, kForwardLimit);
  struct canceller {
    task::CancelFunc f;
    ~canceller() { f(); }
  } done{cancel};
  std::optional<errors::Error> last;
  for (const std::string& u : ups) {
    auto ap = netaddr::ZonedAddrPort::Parse(u);
    if (!ap) {
      last = ap.error();
      continue;
    }
    auto reply = exchangeAddr(ctx, *ap, query);
    if (reply) return std::move(*reply);
    last = reply.error();
  }
  return forwardFailed(query, name, last ? last->message() : std::string("no upstream"));
}

std::optional<std::vector<std::uint8_t>> dazizODE::forwardFailed(std::span<const std::uint8_t> query,
                                                                 const std::string& name, const std::string& why) {
  logf_("DNS: forward {}: {}", name, why);
  auto r = buildAnswer(query, {}, false);
  if (!r) return std::nullopt;
  return std::move(*r);
}

errors::Expected<std::vector<Addr>> dazizODE::lookupUpstream(const task::Context& ctx, const std::string& name) {
  std::vector<std::string> ups;
  {
    task::ReaderLock lock(mu_);
    ups = fwd_.upstreams(fqdn(name));
  }
  if (ups.empty()) return errors::Fail("lookup {}: no nameserver", name);
  std::uint16_t id = 0;
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  auto query = buildQuery(id, name, kTypeA);
  errors::Error last = errors::Errorf("lookup {}: no nameserver", name);
  for (const std::string& u : ups) {
    auto ap = netaddr::ZonedAddrPort::Parse(u);
    if (!ap) continue;
    auto reply = exchangeOwn(ctx, *ap, query);
    if (!reply) {
      last = errors::Wrapf(reply.error(), "lookup {}: {}", name, reply.error());
      continue;
    }
    auto h = parseQuery(*reply);
    if (!h) {
      last = errors::Errorf("lookup {}: bad reply", name);
      continue;
    }
    if (h->header.rcode == kRcodeNXDomain) return errors::Fail("lookup {}: no such host", name);
    if (h->header.rcode != kRcodeOK) {
      last = errors::Errorf("lookup {}: server failure (rcode {})", name, h->header.rcode);
      continue;
    }
    return answerA(*reply);
  }
  return std::unexpected(last);
}

dazizODE::route dazizODE::classify(std::span<const std::uint8_t> query) {
  route r;
  auto name = questionName(query);
  if (!name || !isQuery(query)) return r;
  claimsFn claims;
  bool learns = false;
  {
    task::ReaderLock lock(mu_);
    if (forwardForLocked(fqdn(*name))) {
      r.how = route::kind::passOn;
      return r;
    }
    learns = static_cast<bool>(learn_);
    claims = claims_;
  }
  // The connector comes first, even for the network's own names; asking
  // whether it takes a name costs no lookup.
  if (learns && (!claims || claims(*name))) {
    r.how = route::kind::passOn;
    return r;
  }
  {
    task::ReaderLock lock(mu_);
    if (!name->empty() && !lookupLocked(*name) && !inDomainLocked(*name)) r.upstreams = fwd_.upstreams(*name);
  }
  if (!r.upstreams.empty()) {
    r.how = route::kind::forward;
    r.name = std::move(*name);
    return r;
  }
  auto reply = answer(query);
  if (!reply) return r;
  r.how = route::kind::reply;
  r.reply = std::move(*reply);
  return r;
}

errors::Expected<std::vector<std::uint8_t>> dazizODE::respond(const task::Context& ctx,
                                                              std::span<const std::uint8_t> query) {
  if (!isQuery(query)) return errors::Fail("dns: not a query");
  if (auto r = passOn(ctx, query)) return std::move(*r);
  auto name = questionName(query);
  if (name && !name->empty() && !lookup(*name) && !inDomain(*name)) {
    if (auto r = forward(ctx, query, *name)) return std::move(*r);
  }
  return answer(query);
}

}  // namespace qm::client
