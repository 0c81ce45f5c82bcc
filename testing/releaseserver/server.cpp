#include "testing/releaseserver/server.h"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/ed25519/ed25519.h"
#include "internal/jsonx/jsonx.h"
#include "internal/netio/http_server.h"

namespace qm::releasetest {

namespace {

std::string jsonString(std::string_view s) { return jsonx::Marshal(std::string(s)).value_or("\"\""); }

}  // namespace

SigningKey SigningKey::Generate() {
  SigningKey k;
  auto kp = ed25519::Generate();
  if (!kp) std::abort();  // no secure random source
  k.priv_.assign(kp->seed.begin(), kp->seed.end());
  k.pub_.assign(kp->pub.begin(), kp->pub.end());
  return k;
}

std::string SigningKey::PublicBase64() const { return jsonx::EncodeBase64(pub_); }

std::string SigningKey::Sign(std::string_view data) const {
  auto seed = std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(priv_.data()), 32);
  auto sig = ed25519::Sign(seed, data);
  if (!sig) std::abort();
  return jsonx::EncodeBase64(std::span<const std::uint8_t>(*sig));
}

std::string SHA256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", sum[i]);
  return out;
}

struct Server::Impl {
  SigningKey key = SigningKey::Generate();
  mutable std::mutex mu;
  std::map<std::string, std::string> files;  // path below /download -> bytes
  int downloads = 0;
  std::unique_ptr<netio::HTTPServer> http;

  netio::Response serve(const netio::Request& req) {
    std::string path(req.Path());
    std::lock_guard lock(mu);
    auto it = path.starts_with("/download/") ? files.find(path.substr(10)) : files.end();
    if (req.method != "GET" || it == files.end()) {
      netio::Response r(404);
      r.body = "not found\n";
      return r;
    }
    if (!path.starts_with("/download/latest/")) ++downloads;
    netio::Response r(200);
    r.Set("Content-Type", "application/octet-stream");
    r.body = it->second;
    return r;
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
  if (impl_->http) impl_->http->Close();
}

errors::Expected<std::unique_ptr<Server>> Server::Start(std::string listen) {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  auto http = netio::HTTPServer::Listen(
      listen, [raw](const task::Context&, const netio::Request& req) { return raw->serve(req); });
  if (!http) return std::unexpected(http.error());
  impl->http = std::move(*http);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::URL() const { return "http://" + impl_->http->Address(); }
const SigningKey& Server::Key() const { return impl_->key; }

void Server::Publish(const Release& r) {
  std::string manifest = r.rawManifest.value_or(fmt::format(
      R"({{"version":{},"released":"2026-01-01T00:00:00Z","files":{{{}:{{"name":{},"sha256":{},"size":{}}}}}}})",
      jsonString(r.version), jsonString(r.platform), jsonString(r.name),
      jsonString(r.sha256.value_or(SHA256Hex(r.package))), r.package.size()));
  std::string sig = (r.signWith ? *r.signWith : impl_->key).Sign(manifest);
  std::lock_guard lock(impl_->mu);
  impl_->files["latest/manifest.json"] = manifest;
  impl_->files["latest/manifest.json.sig"] = sig + "\n";
  if (!r.name.empty()) impl_->files[r.version + "/" + r.name] = r.package;
}

int Server::Downloads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->downloads;
}

}  // namespace qm::releasetest
