#include "desktop/remote/origin.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

namespace qm::remote {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string canonicalName(std::string_view name) {
  std::string n = lower(name);
  if (n.size() > 1 && n.back() == '.') n.pop_back();
  return n;
}

struct HostPort {
  std::string host;  // without brackets
  std::optional<std::string> port;
};

// "name", "name:port", "[v6]" or "[v6]:port"; nullopt for anything else.
std::optional<HostPort> splitHostPort(std::string_view hp) {
  if (hp.empty()) return std::nullopt;
  HostPort out;
  std::string_view rest;
  if (hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(hp.substr(1, close - 1));
    rest = hp.substr(close + 1);
  } else {
    auto colon = hp.find(':');
    out.host = std::string(hp.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : hp.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    out.port = std::string(rest);
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

struct ParsedOrigin {
  std::string scheme;
  std::string host;
  std::string hostPort;  // host, and ":port" when the URL names one
};

std::optional<ParsedOrigin> parseOrigin(std::string_view origin) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(origin);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  ParsedOrigin p{lower(*scheme), *host, *host};
  if (auto port = part(CURLUPART_PORT)) p.hostPort += ":" + *port;
  return p;
}

}  // namespace

bool HostIsThisMachine(std::string_view hostHeader, const std::vector<std::string>& names, uint16_t port) {
  auto hp = splitHostPort(hostHeader);
  if (!hp) return false;
  if (hp->port) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(hp->port->data(), hp->port->data() + hp->port->size(), p);
    if (ec != std::errc{} || end != hp->port->data() + hp->port->size() || p != port) return false;
  }
  const std::string want = canonicalName(hp->host);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return !n.empty() && canonicalName(n) == want; });
}

bool OriginAllowed(std::string_view origin, std::string_view hostHeader, const WebView& webView) {
  if (origin.empty()) return false;
  auto o = parseOrigin(origin);
  if (!o) return false;
  if (!webView.host.empty() && lower(o->host) == lower(webView.host)) return true;
  if (!webView.scheme.empty() && o->scheme == lower(webView.scheme)) return true;
  if (o->scheme != "http" && o->scheme != "https") return false;
  return o->hostPort == hostHeader;
}

}  // namespace qm::remote
