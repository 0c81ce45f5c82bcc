// Self-update from the coordination server's release channel: the signed
// release manifest, the package it names, version order and the installer.
//
// The channel below <server>/download:
//   latest/manifest.json      the manifest (read at most 1 MiB)
//   latest/manifest.json.sig  base64 Ed25519 signature over its exact bytes
//                             (read at most 4 KiB)
//   <version>/<file name>     the package (read at most 512 MiB)
// A manifest counts only with a valid signature by the release key, and a
// package only when its SHA-256 matches the manifest's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/command.h"
#include "internal/errors/errors.h"
#include "internal/httpc/client.h"
#include "internal/jsonx/field.h"
#include "internal/task/context.h"
#include "internal/version/version.h"

namespace qm::update {

inline constexpr std::size_t kMaxManifest = 1 << 20;
inline constexpr std::size_t kMaxSignature = 4096;
inline constexpr std::size_t kMaxPackage = std::size_t{512} << 20;
inline constexpr std::chrono::seconds kRequestLimit{600};

// The refusals callers test for.
extern const errors::Error ErrNoReleaseKey;  // "this build can't update itself (no release key)"
extern const errors::Error ErrNotSigned;     // "the release isn't signed by the release key"

// One package of a release.
struct File {
  std::string name;
  std::string sha256;  // hex, compared ignoring case
  std::int64_t size = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("name", &File::name), jsonx::Field("sha256", &File::sha256),
                           jsonx::Field("size", &File::size));
  }
};

// "manifest.json".
struct Manifest {
  std::string version;
  std::string released;  // RFC 3339
  std::map<std::string, File> files;  // by platform
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("version", &Manifest::version),
                           jsonx::Field("released", &Manifest::released), jsonx::Field("files", &Manifest::files));
  }
};

using PublicKey = std::array<std::uint8_t, 32>;

// The release key from its 44-character base64 text; none when the text is
// empty or does not decode to 32 bytes.
std::optional<PublicKey> ParseReleaseKey(std::string_view text);
// The build's release key text (QM_RELEASE_KEY; empty when built without).
std::string_view BuiltInReleaseKey();

// Checks the signature over the exact manifest bytes, then parses them.
errors::Expected<Manifest> Verify(std::string_view manifest, std::string_view signature, const PublicKey& key);

// a is a newer version than b: "v" dropped, three numbers compared in order,
// each trimmed of non-digits at both ends (0 when unreadable or missing).
bool Newer(std::string_view a, std::string_view b);

// The platform this program installs packages for: its member of the
// manifest's files and how its installer runs.
struct Platform {
  std::string name;  // "darwin", "linux"
  // The installer's command line for a package.
  std::vector<std::string> (*installer)(const std::string& packagePath) = nullptr;
  // The installer cannot fetch what the package needs: its dependencies
  // are checked against the installed packages first.
  bool checkDepends = false;
};

// Refuses a Debian package whose dependencies this machine does not meet
// as it stands (`dpkg -i` would leave it unconfigured): apt's simulation of
// installing it must install, upgrade or remove nothing but the package.
errors::Expected<void> CheckDepends(const task::Context& ctx, command::Runner& runner, const std::string& deb);
// macOS: "/usr/sbin/installer -pkg <path> -target /".
Platform Darwin();
// Debian: `dpkg -i <path>`, run by systemd-run as a unit of its own where
// systemd manages the machine (the package restarts the service, which would
// end an installer inside the service's own group), else directly. Either
// way the call returns when the installer has ended, with its outcome.
Platform Linux(bool underSystemd);
// This machine's.
Platform ThisPlatform();

// The build's release time (QM_RELEASE_TIME, RFC 3339; empty when built
// without).
std::string_view BuiltInReleaseTime();

struct Config {
  std::string releaseKey = std::string(BuiltInReleaseKey());  // base64; empty: none
  // The installed release: a manifest of an older version, or released
  // before it (when both times are known), is refused.
  std::string installedVersion = std::string(version::kVersion);
  std::string installedReleased = std::string(BuiltInReleaseTime());
  Platform platform = ThisPlatform();
  // Shared by every request; one with kRequestLimit when none.
  std::shared_ptr<httpc::Client> http;
  // Runs the installer; real commands when none.
  std::shared_ptr<command::Runner> runner;
};

class Channel {
 public:
  explicit Channel(Config cfg);

  // The verified manifest at base ("<server>/download"); one older than the
  // installed release is refused (a replayed old manifest).
  errors::Expected<Manifest> Fetch(const task::Context& ctx, std::string_view base) const;
  // Downloads this platform's package into folder (made 0700) and checks it;
  // gives its path. A package that fails its check, or whose download or
  // write fails, is removed.
  errors::Expected<std::string> Download(const task::Context& ctx, std::string_view base, const std::string& folder,
                                         const Manifest& m) const;
  // Checks the package's dependencies where the platform asks for it, then
  // runs the installer to its end; an error when the check refuses, or the
  // installer cannot be started or fails.
  errors::Expected<void> Install(const task::Context& ctx, const std::string& packagePath) const;

  const Platform& platform() const { return cfg_.platform; }

 private:
  errors::Expected<std::string> get(const task::Context& ctx, const std::string& url, std::size_t limit) const;

  Config cfg_;
  std::optional<PublicKey> key_;
};

}  // namespace qm::update
