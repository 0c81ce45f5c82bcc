// A release channel for tests: serves signed release manifests and packages
// below /download the way the coordination server does, with its own
// Ed25519 signing key. Tests publish releases in-process; the program
// (main.cpp) publishes one package file and serves until stopped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/errors/errors.h"

namespace qm::releasetest {

// An Ed25519 key pair.
class SigningKey {
 public:
  static SigningKey Generate();
  // Standard base64 of the 32-byte public key: the release key to configure.
  std::string PublicBase64() const;
  // Base64 of the signature over data.
  std::string Sign(std::string_view data) const;

 private:
  std::string priv_;  // 32 raw bytes
  std::string pub_;
};

struct Release {
  std::string version;
  std::string platform = "linux";
  std::string name;     // the package's file name
  std::string package;  // its bytes
  // Faults: the digest the manifest gives in place of the package's, the
  // key that signs in place of the server's, a manifest served as is.
  std::optional<std::string> sha256;
  std::optional<SigningKey> signWith;
  std::optional<std::string> rawManifest;
};

class Server {
 public:
  static errors::Expected<std::unique_ptr<Server>> Start(std::string listen = "127.0.0.1:0");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>"; the channel's base is URL() + "/download".
  std::string URL() const;
  const SigningKey& Key() const;
  // Makes the release the latest one; its package stays served under its
  // version afterwards.
  void Publish(const Release& r);
  // How often a package was served.
  int Downloads() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::string SHA256Hex(std::string_view data);

}  // namespace qm::releasetest
