#include "internal/daemon/tokens.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "internal/files/files.h"

namespace qm::daemon {

std::string NewToken() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<unsigned char, 26> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // Without a working random source there is no safe token at all.
    std::abort();
  }
  std::string token;
  for (unsigned char b : raw) token += alphabet[b & 31];
  OPENSSL_cleanse(raw.data(), raw.size());
  return token;
}

std::optional<gid_t> tokenGroup() {
  for (const char* name : {"corvale", "admin"}) {
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(name, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->gr_gid;
  }
  return std::nullopt;
}

bool tokenEqual(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the token folder when missing and refuses one that another user
// owns or anyone but its owner may write to: whoever controls the folder
// could swap the files that local programs trust.
errors::Expected<void> tokenDir(const std::string& path) {
  const std::string dir = dirOf(path);
  if (auto r = files::MkdirAll(dir, 0755); !r) return r;
  if (auto r = files::CheckOwnedDir(dir, S_IWGRP | S_IWOTH); !r) {
    return errors::Fail(errors::Wrapf(
        r.error(), "token folder {} must belong to the service's user and not be writable by others: {}", dir,
        r.error()));
  }
  return {};
}

}  // namespace

// Writes the token to path + ".tmp", sets owner and mode on the open file,
// and renames it over path.
errors::Expected<void> writeTokenFile(const std::string& path, const std::string& token, std::optional<gid_t> group) {
  if (auto r = tokenDir(path); !r) return r;
  const std::string tmp = path + ".tmp";
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return errors::FailErrno(errno, "remove " + tmp);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::FailErrno(errno, "open " + tmp);
  auto fail = [&](int err, std::string what) {
    close(fd);
    unlink(tmp.c_str());
    return errors::FailErrno(err, what + " " + tmp);
  };
  // The umask may have narrowed the mode; the file is 0600 until the group
  // is set.
  if (fchmod(fd, 0600) != 0) return fail(errno, "chmod");
  std::size_t done = 0;
  while (done < token.size()) {
    ssize_t n = write(fd, token.data() + done, token.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (group) {
    int rc;
    do {
      rc = fchown(fd, 0, *group);
    } while (rc != 0 && errno == EINTR);
    // Without the group the file stays readable by root alone.
    if (rc == 0 && fchmod(fd, 0640) != 0) return fail(errno, "chmod");
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return errors::FailErrno(err, "close " + tmp);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return errors::FailErrno(err, "rename " + tmp);
  }
  return {};
}

errors::Expected<void> writeToken(const std::string& path, const std::string& token) {
  return writeTokenFile(path, token, tokenGroup());
}

errors::Expected<void> writeRootToken(const std::string& path, const std::string& token) {
  return writeTokenFile(path, token, std::nullopt);
}

}  // namespace qm::daemon
