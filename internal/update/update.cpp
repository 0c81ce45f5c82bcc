#include "internal/update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <openssl/evp.h>

#include "internal/ed25519/ed25519.h"
#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

#ifndef QM_RELEASE_KEY
#define QM_RELEASE_KEY ""
#endif

namespace qm::update {

const errors::Error ErrNoReleaseKey("this build can't update itself (no release key)");
const errors::Error ErrNotSigned("the release isn't signed by the release key");

std::string_view BuiltInReleaseKey() { return QM_RELEASE_KEY; }

std::optional<PublicKey> ParseReleaseKey(std::string_view text) {
  auto raw = jsonx::DecodeBase64(text::TrimSpace(text));
  if (!raw || raw->size() != 32) return std::nullopt;
  PublicKey k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

namespace {

std::string sha256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[sum[i] >> 4];
    out += hex[sum[i] & 15];
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The three numbers of a version.
std::array<std::uint64_t, 3> versionParts(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3 && !v.empty(); ++i) {
    std::string_view part = v;
    if (i < 2) {
      auto dot = v.find('.');
      part = v.substr(0, dot);
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    } else {
      v = {};
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (!part.empty() && !digit(part.front())) part.remove_prefix(1);
    while (!part.empty() && !digit(part.back())) part.remove_suffix(1);
    // The leading digits: a suffix such as "-rc1" after the number does
    // not make the whole part unreadable.
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    out[i] = ec == std::errc() ? n : 0;
  }
  return out;
}

std::vector<std::string> darwinInstaller(const std::string& path) {
  return {"/usr/sbin/installer", "-pkg", path, "-target", "/"};
}
std::vector<std::string> dpkgInstaller(const std::string& path) { return {"dpkg", "-i", path}; }
std::vector<std::string> dpkgUnitInstaller(const std::string& path) {
  return {"systemd-run", "--quiet", "--collect", "--unit=corvale-update", "dpkg", "-i", path};
}

}  // namespace

errors::Expected<Manifest> Verify(std::string_view manifest, std::string_view signature, const PublicKey& key) {
  auto sig = jsonx::DecodeBase64(text::TrimSpace(signature));
  if (!sig || !ed25519::Verify(key, *sig, manifest)) return errors::Fail(ErrNotSigned);
  Manifest m;
  if (auto r = jsonx::Unmarshal(manifest, m); !r) return errors::Fail(errors::Wrap(r.error(), "release manifest"));
  if (m.version.empty()) return errors::Fail("release manifest has no version");
  return m;
}

bool Newer(std::string_view a, std::string_view b) { return versionParts(a) > versionParts(b); }

Platform Darwin() { return {"darwin", darwinInstaller}; }
Platform Linux(bool underSystemd) { return {"linux", underSystemd ? dpkgUnitInstaller : dpkgInstaller}; }
Platform ThisPlatform() {
#ifdef __APPLE__
  return Darwin();
#else
  struct stat sb{};
  return Linux(::stat("/run/systemd/system", &sb) == 0 && S_ISDIR(sb.st_mode));
#endif
}

Channel::Channel(Config cfg) : cfg_(std::move(cfg)), key_(ParseReleaseKey(cfg_.releaseKey)) {
  if (!cfg_.http) {
    auto c = httpc::Client::New({.timeout = kRequestLimit});
    if (c) cfg_.http = *c;
  }
  if (!cfg_.runner) cfg_.runner = std::make_shared<command::ExecRunner>();
}

errors::Expected<std::string> Channel::get(const task::Context& ctx, const std::string& url,
                                           std::size_t limit) const {
  if (!cfg_.http) return errors::Fail("update: no HTTP client");
  httpc::Request req{.url = url};
  req.bodyLimit = [limit](int status) -> std::optional<std::size_t> {
    if (status == 200) return limit;
    return std::size_t{4096};
  };
  auto resp = cfg_.http->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return errors::Fail("{}: {}", url, resp->StatusText());
  return std::move(resp->body);
}

errors::Expected<Manifest> Channel::Fetch(const task::Context& ctx, std::string_view base) const {
  if (!key_) return errors::Fail(ErrNoReleaseKey);
  std::string dir = std::string(base) + "/latest/";
  auto manifest = get(ctx, dir + "manifest.json", kMaxManifest);
  if (!manifest) return std::unexpected(manifest.error());
  auto sig = get(ctx, dir + "manifest.json.sig", kMaxSignature);
  if (!sig) return std::unexpected(sig.error());
  return Verify(*manifest, *sig, *key_);
}

errors::Expected<std::string> Channel::Download(const task::Context& ctx, std::string_view base,
                                                const std::string& folder, const Manifest& m) const {
  auto it = m.files.find(cfg_.platform.name);
  if (it == m.files.end()) return errors::Fail("release {} has nothing for {}", m.version, cfg_.platform.name);
  const File& f = it->second;
  if (f.name.empty() || f.name == "." || f.name == ".." || f.name.find_first_of("/\\") != std::string::npos) {
    return errors::Fail("release file name {}", text::Quote(f.name));
  }
  if (auto r = files::MkdirAll(folder, 0700); !r) return std::unexpected(r.error());
  if (!cfg_.http) return errors::Fail("update: no HTTP client");
  httpc::Request req{.url = std::string(base) + "/" + m.version + "/" + f.name};
  req.bodyLimit = [](int status) -> std::optional<std::size_t> {
    return status == 200 ? kMaxPackage : std::size_t{4096};
  };
  auto resp = cfg_.http->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return errors::Fail("download {}: {}", f.name, resp->StatusText());

  const std::string path = folder + "/" + f.name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return errors::FailErrno(errno, "open " + path);
  std::string_view rest = resp->body;
  int writeErr = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeErr = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && writeErr == 0) writeErr = errno;
  if (writeErr != 0) {
    ::unlink(path.c_str());
    return errors::FailErrno(writeErr, "write " + path);
  }
  if (!equalFold(sha256Hex(resp->body), f.sha256)) {
    ::unlink(path.c_str());
    return errors::Fail("{} doesn't match the release (checksum)", f.name);
  }
  return path;
}

errors::Expected<void> Channel::Install(const task::Context& ctx, const std::string& packagePath) const {
  auto argv = cfg_.platform.installer(packagePath);
  auto r = cfg_.runner->Run(ctx, argv, command::Options{.mergeStderr = true});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace qm::update
