// The `cert` command: this machine's certificate, obtained in this process.
#include <sys/stat.h>

#include <fmt/format.h>

#include "cmd/corvale/commands.h"
#include "internal/client/certs.h"

namespace qm::corvale {

namespace {

// Copies the file's bytes to dest with mode. The destination is often in a
// folder that others can write to, and this runs as root: a link at dest is
// refused, and the bytes go through a temporary created exclusively beside
// it that is renamed over it.
errors::Expected<void> copyTo(const std::string& from, const std::string& dest, mode_t mode) {
  auto data = files::ReadFile(from);
  if (!data) return std::unexpected(data.error());
  if (!*data) return errors::FailErrno(ENOENT, "open " + from);
  return files::ReplaceFile(dest, **data, mode);
}

}  // namespace

errors::Expected<void> certCmd(Env& env, const std::vector<std::string>& args) {
  Flags f(env, "cert");
  CommonFlags common = commonFlags(f.fs);
  std::string* certFile = f.fs.String("cert-file", "", "also copy the certificate (PEM chain) here");
  std::string* keyFile = f.fs.String("key-file", "", "also copy the private key (PEM) here");
  if (auto r = f.fs.Parse(args); !r) return r;
  std::string stateDir = *common.stateDir;
  if (useDaemon(env, f.fs, {"state-dir"})) {
    if (auto s = env.api.Status(); s && !s->stateDir.empty()) stateDir = s->stateDir;
  }
  auto limited = task::WithTimeout(task::Context(), std::chrono::minutes(10));
  auto got = client::RequestCert(limited.ctx, stateDir, env.logf);
  limited.cancel();
  if (!got) return std::unexpected(got.error());
  if (!certFile->empty()) {
    if (auto r = copyTo(got->cert, *certFile, 0644); !r) return r;
  }
  if (!keyFile->empty()) {
    if (auto r = copyTo(got->key, *keyFile, 0600); !r) return r;
  }
  env.out << fmt::format(
      "Certificate: {}\nKey:         {}\nIt renews automatically while corvale runs. Certificates are public record "
      "(certificate transparency), so this machine's name is too.\n",
      got->cert, got->key);
  return {};
}

}  // namespace qm::corvale
