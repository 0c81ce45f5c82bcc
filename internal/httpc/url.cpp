#include "internal/httpc/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace qm::httpc {

namespace {

std::string urlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return {};
  std::string s(v);
  curl_free(v);
  return s;
}

}  // namespace

std::optional<DialAddress> ParseDialURL(std::string_view url) {
  std::string text(url);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  auto sep = text.find("://");
  if (sep == std::string::npos || sep + 3 >= text.size() ||
      std::string_view("/?#").find(text[sep + 3]) != std::string_view::npos) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  DialAddress a;
  std::string scheme = urlPart(u.get(), CURLUPART_SCHEME);
  if (scheme == "https") {
    a.tls = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  std::string host = urlPart(u.get(), CURLUPART_HOST);
  if (host.empty()) return std::nullopt;
  std::string port = urlPart(u.get(), CURLUPART_PORT);
  a.hostHeader = port.empty() ? host : host + ":" + port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  a.host = host;
  if (port.empty()) {
    a.port = a.tls ? 443 : 80;
  } else {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v > 65535) return std::nullopt;
    a.port = static_cast<std::uint16_t>(v);
  }
  a.path = urlPart(u.get(), CURLUPART_PATH);
  return a;
}

}  // namespace qm::httpc
