// UPnP Internet Gateway Device: SSDP search, the device description, and
// the SOAP calls that add, renew and delete the mapping.
#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/portmapper/impl.h"
#include "internal/portmapper/udp.h"

namespace qm::portmapper {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct curlURL {
  CURLU* h = curl_url();
  ~curlURL() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  }
};

std::optional<urlParts> partsOf(const curlURL& u) {
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  auto full = u.get(CURLUPART_URL);
  if (!scheme || !host || !full) return std::nullopt;
  std::string h = *host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return urlParts{.scheme = *scheme, .host = h, .full = *full};
}

bool isServiceType(std::string_view t) {
  return std::find(kServiceTypes.begin(), kServiceTypes.end(), t) != kServiceTypes.end();
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

std::optional<urlParts> parseURL(const std::string& url) {
  curlURL u;
  if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return partsOf(u);
}

std::optional<urlParts> resolveURL(const std::string& base, const std::string& ref) {
  curlURL u;
  if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // A relative reference is resolved against the URL the handle holds.
  if (curl_url_set(u.h, CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return partsOf(u);
}

bool sameHost(const std::string& url, Addr a) {
  auto u = parseURL(url);
  if (!u) return false;
  auto h = Addr::Parse(u->host);
  return h && h->Unmap() == a.Unmap();
}

errors::Error upnpErr(int code, std::string desc) {
  std::string text = desc.empty() ? fmt::format("error {}", code) : fmt::format("error {} ({})", code, desc);
  return errors::Error::WithPayload(std::move(text), upnpError{.code = code, .desc = std::move(desc)});
}

std::string ssdpRequest(std::string_view serviceType) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\n"
      "HOST: 239.255.255.250:1900\r\n"
      "MAN: \"ssdp:discover\"\r\n"
      "MX: 1\r\n"
      "ST: {}\r\n"
      "\r\n",
      serviceType);
}

std::optional<std::string> ssdpLocation(std::string_view d, Addr from) {
  // Status line, then header lines up to an empty line or the end.
  auto lineEnd = [&](std::size_t at) {
    auto e = d.find('\n', at);
    return e == d.npos ? d.size() : e;
  };
  std::size_t e = lineEnd(0);
  std::string_view status = d.substr(0, e);
  if (!status.empty() && status.back() == '\r') status.remove_suffix(1);
  // "HTTP/1.x 200 ..."
  if (!status.starts_with("HTTP/")) return std::nullopt;
  auto sp = status.find(' ');
  if (sp == status.npos) return std::nullopt;
  std::string_view code = status.substr(sp + 1, 3);
  if (code != "200" || (status.size() > sp + 4 && status[sp + 4] != ' ')) return std::nullopt;
  std::string st, loc;
  bool haveST = false, haveLoc = false;
  for (std::size_t at = e + 1; at < d.size();) {
    std::size_t le = lineEnd(at);
    std::string_view line = d.substr(at, le - at);
    at = le + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == line.npos) return std::nullopt;  // a malformed header line
    std::string_view name = line.substr(0, colon);
    std::string value = trim(line.substr(colon + 1));
    if (equalFold(name, "ST") && !haveST) {
      st = value;
      haveST = true;
    } else if (equalFold(name, "Location") && !haveLoc) {
      loc = value;
      haveLoc = true;
    }
  }
  if (!isServiceType(st)) return std::nullopt;
  auto u = parseURL(loc);
  if (!u || u->scheme != "http" || !sameHost(loc, from)) return std::nullopt;
  return loc;
}

int interfaceOf(Addr a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  int idx = 0;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto ap = AddrPort::FromSockaddr(i->ifa_addr, sizeof(sockaddr_in));
    if (ap.addr().Unmap() == a.Unmap()) {
      idx = static_cast<int>(::if_nametoindex(i->ifa_name));
      break;
    }
  }
  ::freeifaddrs(list);
  return idx;
}

std::string soapBody(std::string_view action, std::string_view serviceType,
                     const std::vector<std::pair<std::string, std::string>>& args) {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  body += fmt::format("<u:{} xmlns:u=\"{}\">", action, xmlEscape(serviceType));
  for (const auto& [name, value] : args) body += fmt::format("<{0}>{1}</{0}>", name, xmlEscape(value));
  body += fmt::format("</u:{}></s:Body></s:Envelope>\r\n", action);
  return body;
}

errors::Expected<std::vector<std::string>> Mapper::Impl::ssdpSearch(const task::Context& c, Addr gw, Addr local) {
  auto conn = udpConn::Bind(local);
  if (!conn) return std::unexpected(conn.error());
  std::vector<AddrPort> targets = ssdpTo;
  if (targets.empty()) {
    targets = {AddrPort(Addr::V4(239, 255, 255, 250), 1900), AddrPort(gw, ssdpPort)};
    if (int idx = interfaceOf(local); idx != 0) (void)(*conn)->SetMulticast(idx, 2);
  }
  for (const auto& t : targets) {
    for (auto st : kServiceTypes) {
      std::string req = ssdpRequest(st);
      (void)(*conn)->SendTo(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()), t);
    }
  }
  std::vector<std::string> fromGW, others;
  std::set<std::string> seen;
  std::vector<std::uint8_t> buf(2048);
  clock::MonoTime deadline = clk->MonoNow() + ssdpWait;
  for (;;) {
    auto r = (*conn)->ReadUntil(c, *clk, deadline, buf);
    if (r.end == udpConn::End::deadline || r.end == udpConn::End::canceled) break;
    if (r.end == udpConn::End::failed) {
      if (r.err == EBADF) break;
      continue;
    }
    Addr from = r.from.addr().Unmap();
    if (from != gw && !from.IsPrivate()) continue;
    auto url = ssdpLocation(std::string_view(reinterpret_cast<const char*>(buf.data()), r.n), from);
    if (!url || !seen.insert(*url).second) continue;
    if (from == gw) {
      fromGW.push_back(*url);
      deadline = std::min(deadline, clk->MonoNow() + 150ms);
    } else {
      others.push_back(*url);
    }
  }
  if (c.Done()) return errors::Fail(*c.Err());
  fromGW.insert(fromGW.end(), others.begin(), others.end());
  if (fromGW.empty()) return errors::Fail("no reply");
  return fromGW;
}

errors::Expected<std::vector<Mapper::Impl::upnpService>> Mapper::Impl::upnpServices(const task::Context& c,
                                                                                   const std::string& url) {
  httpc::Request req{.method = "GET", .url = url, .headers = {}, .body = {}, .bodyLimit = [](int) {
                       return std::optional<std::size_t>(1 << 20);
                     }};
  auto resp = httpDo(c, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return errors::Fail("device description: HTTP {}", resp->status);
  auto root = parseDescription(resp->body);
  if (!root) return errors::Fail(errors::Wrapf(root.error(), "device description: {}", root.error()));

  std::string base = url;
  if (std::string b = trim(root->URLBase); !b.empty()) {
    if (auto u = parseURL(b); u && !u->host.empty()) base = b;
  }
  auto descHost = parseURL(url);
  std::map<std::string, std::string> control;
  std::function<void(const upnpDevice&)> walk = [&](const upnpDevice& d) {
    for (const auto& s : d.Services) {
      std::string t = trim(s.serviceType);
      if (!isServiceType(t) || control.contains(t)) continue;
      auto u = resolveURL(base, trim(s.controlURL));
      if (!u || u->scheme != "http" || !descHost) continue;
      auto h = Addr::Parse(descHost->host);
      if (!h || !sameHost(u->full, *h)) continue;
      control[t] = u->full;
    }
    for (const auto& sub : d.Devices) walk(sub);
  };
  walk(root->Device);
  std::vector<upnpService> out;
  for (auto t : kServiceTypes) {
    if (auto it = control.find(std::string(t)); it != control.end()) out.push_back({std::string(t), it->second});
  }
  if (out.empty()) return errors::Fail("the router has no port mapping service");
  return out;
}

namespace {

class upnpLease : public lease {
 public:
  upnpLease(Mapper::Impl& m, std::string control, std::string service)
      : m_(m), control_(std::move(control)), service_(std::move(service)) {}

  AddrPort external() const override { return ext_; }
  std::chrono::seconds lifetime() const override { return kUPnPLifetime; }
  std::string protocol() const override { return "UPnP"; }

  errors::Expected<void> renew(const task::Context& c) override {
    auto v = call(c, "GetExternalIPAddress", {});
    if (!v) return std::unexpected(v.error());
    auto it = v->find("NewExternalIPAddress");
    std::optional<Addr> ext;
    if (it != v->end()) {
      if (auto a = Addr::Parse(it->second)) ext = a->Unmap();
    }
    if (!ext) return errors::Fail("the router knows no outside address");
    if (!Public(*ext)) return errors::Fail(notPublic(*ext));
    auto u = parseURL(control_);
    std::optional<Addr> host;
    if (u) {
      if (auto a = Addr::Parse(u->host)) host = *a;
    }
    if (!host) return errors::Fail("control URL {} has no IP address", control_);
    auto local = localAddrFor(*host);
    if (!local) return std::unexpected(local.error());
    auto port = add(c, *local);
    if (!port) return std::unexpected(port.error());
    ext_ = AddrPort(*ext, *port);
    return {};
  }

  void release() override {
    if (!ext_.IsValid()) return;
    auto [c, stop] = task::WithTimeout(task::WithClock(task::Context(), *m_.clk), 2s);
    (void)call(c, "DeletePortMapping",
               {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(ext_.port())}, {"NewProtocol", "UDP"}});
    stop();
  }

 private:
  errors::Expected<std::uint16_t> add(const task::Context& c, Addr client) {
    std::uint16_t internal = m_.opts.Port;
    std::uint16_t cand = ext_.IsValid() ? ext_.port() : internal;
    std::optional<errors::Error> last;
    for (int attempt = 0; attempt < 4; attempt++) {
      auto r = call(c, "AddPortMapping",
                    {{"NewRemoteHost", ""},
                     {"NewExternalPort", std::to_string(cand)},
                     {"NewProtocol", "UDP"},
                     {"NewInternalPort", std::to_string(internal)},
                     {"NewInternalClient", client.String()},
                     {"NewEnabled", "1"},
                     {"NewPortMappingDescription", "Quillmere"},
                     {"NewLeaseDuration", permanent_ ? "0" : std::to_string(kUPnPLifetime.count())}});
      if (r) return cand;
      last = r.error();
      const upnpError* ue = r.error().As<upnpError>();
      if (ue == nullptr) break;
      if (ue->code == 716 || ue->code == 718) {
        cand = m_.randPort();
      } else if (ue->code == 724) {
        if (cand == internal) break;
        cand = internal;
      } else if (ue->code == 725) {
        if (permanent_) break;
        permanent_ = true;
      } else {
        break;
      }
    }
    return errors::Fail(*last);
  }

  errors::Expected<std::map<std::string, std::string>> call(
      const task::Context& c, std::string_view action, const std::vector<std::pair<std::string, std::string>>& args) {
    httpc::Request req;
    req.method = "POST";
    req.url = control_;
    req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                   {"SOAPAction", fmt::format("\"{}#{}\"", service_, action)}};
    req.body = soapBody(action, service_, args);
    req.bodyLimit = [](int) { return std::optional<std::size_t>(64 << 10); };
    auto resp = m_.httpDo(c, req);
    if (!resp) return std::unexpected(resp.error());
    auto values = xmlValues(resp->body);
    if (resp->status == 200) return values;
    if (auto it = values.find("errorCode"); it != values.end()) {
      int code = 0;
      const std::string& s = it->second;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), code);
      if (ec == std::errc() && p == s.data() + s.size()) {
        auto d = values.find("errorDescription");
        return errors::Fail(upnpErr(code, d == values.end() ? "" : d->second));
      }
    }
    return errors::Fail("{}: HTTP {}", action, resp->status);
  }

  Mapper::Impl& m_;
  std::string control_;
  std::string service_;
  bool permanent_ = false;
  AddrPort ext_;
};

}  // namespace

errors::Expected<std::unique_ptr<lease>> Mapper::Impl::upnpAcquire(const task::Context& c, Addr gw) {
  auto local = localAddrFor(gw);
  if (!local) return std::unexpected(local.error());
  auto urls = ssdpSearch(c, gw, *local);
  if (!urls) return std::unexpected(urls.error());
  std::optional<errors::Error> last;
  for (const auto& url : *urls) {
    auto svcs = upnpServices(c, url);
    if (!svcs) {
      last = svcs.error();
      continue;
    }
    for (const auto& s : *svcs) {
      auto l = std::make_unique<upnpLease>(*this, s.control, s.kind);
      auto r = l->renew(c);
      if (r) return std::unique_ptr<lease>(std::move(l));
      if (r.error().As<notPublicError>() != nullptr) return std::unexpected(r.error());
      last = r.error();
    }
  }
  if (last) return errors::Fail(*last);
  return errors::Fail("the router has no port mapping service");
}

}  // namespace qm::portmapper
