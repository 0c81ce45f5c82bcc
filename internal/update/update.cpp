#include "internal/update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <span>

#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "internal/clock/time.h"
#include "internal/ed25519/ed25519.h"
#include "internal/files/fd.h"
#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

#ifndef QM_RELEASE_KEY
#define QM_RELEASE_KEY ""
#endif
#ifndef QM_RELEASE_TIME
#define QM_RELEASE_TIME ""
#endif

namespace qm::update {

const errors::Error ErrNoReleaseKey("this build can't update itself (no release key)");
const errors::Error ErrNotSigned("the release isn't signed by the release key");

std::string_view BuiltInReleaseKey() { return QM_RELEASE_KEY; }
std::string_view BuiltInReleaseTime() { return QM_RELEASE_TIME; }

std::optional<PublicKey> ParseReleaseKey(std::string_view text) {
  auto raw = jsonx::DecodeBase64(text::TrimSpace(text));
  if (!raw || raw->size() != 32) return std::nullopt;
  PublicKey k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

namespace {

std::string hexOf(std::span<const unsigned char> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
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

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return out;
}

std::vector<std::string> darwinInstaller(const std::string& path) {
  return {"/usr/sbin/installer", "-pkg", path, "-target", "/"};
}
std::vector<std::string> dpkgInstaller(const std::string& path) { return {"dpkg", "-i", path}; }
std::vector<std::string> dpkgUnitInstaller(const std::string& path) {
  // --wait: systemd-run ends with the installer and gives its exit status,
  // so a failed install is seen; the installer itself lives in its own unit
  // and goes on when the package stops this service.
  return {"systemd-run", "--quiet", "--wait", "--collect", "--unit=corvale-update", "dpkg", "-i", path};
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
Platform Linux(bool underSystemd) {
  return {"linux", underSystemd ? dpkgUnitInstaller : dpkgInstaller, /*checkDepends=*/true};
}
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
  auto m = Verify(*manifest, *sig, *key_);
  if (!m) return m;
  // A signed manifest stays valid forever: one older than what runs here is
  // a replay that would hide newer releases.
  if (Newer(cfg_.installedVersion, m->version)) {
    return errors::Fail("release manifest {} is older than the installed release {}", m->version,
                        cfg_.installedVersion);
  }
  auto released = clock::Time::Parse(m->released);
  auto installed = clock::Time::Parse(cfg_.installedReleased);
  if (released && installed && released->Before(*installed)) {
    return errors::Fail("release manifest of {} is older than the installed release of {}", m->released,
                        cfg_.installedReleased);
  }
  return m;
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
  // The installer runs what lands here as root: the folder must be ours, a
  // real folder, and closed to everyone else.
  if (auto r = files::CheckOwnedDir(folder, S_IWGRP | S_IWOTH); !r) return std::unexpected(r.error());
  if (::chmod(folder.c_str(), 0700) != 0) return errors::FailErrno(errno, "chmod " + folder);
  if (!cfg_.http) return errors::Fail("update: no HTTP client");

  // This attempt replaces any earlier package of that name.
  const std::string path = folder + "/" + f.name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errors::FailErrno(errno, "remove " + path);
  // The body streams into a temporary created exclusively beside the
  // package, hashed as it goes; only a complete file with the release's
  // digest is renamed into place.
  std::string tmp = folder + "/." + f.name + ".XXXXXX";
  files::Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return errors::FailErrno(errno, "create " + folder + "/." + f.name);
  struct Removal {
    std::string path;
    ~Removal() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } removal{tmp};
  if (::fchmod(fd.get(), 0700) != 0) return errors::FailErrno(errno, "chmod " + tmp);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return errors::Fail("update: sha256 unavailable");

  httpc::Request req{.url = std::string(base) + "/" + m.version + "/" + f.name};
  req.bodyLimit = [](int status) -> std::optional<std::size_t> {
    return status == 200 ? kMaxPackage : std::size_t{4096};
  };
  req.bodySink = [&](int status, std::string_view data) -> errors::Expected<void> {
    if (status != 200) return {};
    EVP_DigestUpdate(md.get(), data.data(), data.size());
    while (!data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return errors::FailErrno(n < 0 ? errno : EIO, "write " + tmp);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  auto resp = cfg_.http->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return errors::Fail("download {}: {}", f.name, resp->StatusText());
  if (::close(fd.release()) != 0) return errors::FailErrno(errno, "write " + tmp);

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), sum, &n);
  if (!equalFold(hexOf(std::span<const unsigned char>(sum, n)), f.sha256)) {
    return errors::Fail("{} doesn't match the release (checksum)", f.name);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return errors::FailErrno(errno, "rename " + tmp);
  removal.path.clear();
  return path;
}

errors::Expected<void> CheckDepends(const task::Context& ctx, command::Runner& runner, const std::string& deb) {
  // apt resolves the package's Depends and Pre-Depends (alternatives,
  // versions, virtual packages) without changing anything; the package
  // itself shows as "local-deb".
  auto r = runner.Run(ctx, {"apt-get", "-s", "-q", "--no-install-recommends", "install", deb},
                      command::Options{.extraEnv = {"LC_ALL=C"}, .mergeStderr = true});
  if (!r) {
    const auto* exit = r.error().As<command::ExitError>();
    if (exit == nullptr || exit->exitCode <= 0) return errors::Fail(errors::Wrap(r.error(), "check the update's dependencies"));
    // apt's own account of what cannot be met.
    std::string why;
    bool unmet = false;
    for (std::string_view line : lines(exit->output.combined)) {
      if (line.starts_with("The following packages have unmet dependencies")) {
        unmet = true;
        continue;
      }
      if (!unmet || line.starts_with("E:")) continue;
      auto t = text::TrimSpace(line);
      if (t.empty()) continue;
      why += why.empty() ? "" : " ";
      why += t;
    }
    if (why.empty()) why = std::string(text::TrimSpace(exit->output.combined));
    return errors::Fail("the update needs packages this machine can't get: {}", why);
  }
  std::vector<std::string> missing, removed;
  for (std::string_view line : lines(r->combined)) {
    bool inst = line.starts_with("Inst "), remv = line.starts_with("Remv ");
    if (!inst && !remv) continue;
    if (line.find(" local-deb ") != std::string_view::npos) continue;
    std::string_view name = line.substr(5);
    name = name.substr(0, name.find(' '));
    (inst ? missing : removed).emplace_back(name);
  }
  if (!missing.empty()) {
    return errors::Fail("the update needs packages that aren't installed: {} (install them with `apt install {}`)",
                        fmt::join(missing, ", "), fmt::join(missing, " "));
  }
  if (!removed.empty()) {
    return errors::Fail("the update would have to remove installed packages: {}", fmt::join(removed, ", "));
  }
  return {};
}

errors::Expected<void> Channel::Install(const task::Context& ctx, const std::string& packagePath) const {
  if (cfg_.platform.checkDepends) {
    if (auto r = CheckDepends(ctx, *cfg_.runner, packagePath); !r) return r;
  }
  auto argv = cfg_.platform.installer(packagePath);
  auto r = cfg_.runner->Run(ctx, argv, command::Options{.mergeStderr = true});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace qm::update
