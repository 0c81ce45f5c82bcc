// The `cert` command: this machine's certificate, obtained in this process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/corvale/commands.h"
#include "internal/client/certs.h"

namespace qm::corvale {

namespace {

// Copies the file's bytes to dest, created with mode (an existing file is
// overwritten and, for a key, narrowed to the mode).
errors::Expected<void> copyTo(const std::string& from, const std::string& dest, mode_t mode, bool narrow) {
  auto data = files::ReadFile(from);
  if (!data) return std::unexpected(data.error());
  if (!*data) return errors::FailErrno(ENOENT, "open " + from);
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errors::FailErrno(errno, "open " + dest);
  if (narrow && ::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return errors::FailErrno(e, "chmod " + dest);
  }
  std::string_view rest = **data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errors::FailErrno(e, "write " + dest);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return errors::FailErrno(errno, "close " + dest);
  return {};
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
    if (auto r = copyTo(got->cert, *certFile, 0644, false); !r) return r;
  }
  if (!keyFile->empty()) {
    if (auto r = copyTo(got->key, *keyFile, 0600, true); !r) return r;
  }
  env.out << fmt::format(
      "Certificate: {}\nKey:         {}\nIt renews automatically while corvale runs. Certificates are public record "
      "(certificate transparency), so this machine's name is too.\n",
      got->cert, got->key);
  return {};
}

}  // namespace qm::corvale
