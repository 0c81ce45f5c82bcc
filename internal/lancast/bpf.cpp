#include "internal/lancast/bpf.h"

#include <errno.h>

#include <vector>

#include <fmt/format.h>

#ifdef __APPLE__
#include <fcntl.h>
#include <net/bpf.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#endif

namespace qm::lancast {

errors::Expected<int> openBPF(bpfSys& sys, const std::string& name) {
  int fd = -1;
  std::string path;
  for (int n = 0; n < kBPFDevices; ++n) {
    path = fmt::format("/dev/bpf{}", n);
    fd = sys.open(path);
    if (fd >= 0 || fd != -EBUSY) break;
  }
  if (fd < 0) return errors::FailErrno(-fd, fmt::format("open {}", path));

  auto fail = [&](int err, std::string_view what) {
    sys.close(fd);
    return errors::FailErrno(err, what);
  };
  if (int e = sys.setBufferLength(fd, kBPFBufferLength)) return fail(e, "set buffer length");
  if (int e = sys.attach(fd, name)) return fail(e, "attach");
  unsigned dlt = 0;
  if (int e = sys.linkType(fd, dlt)) {
    sys.close(fd);
    return errors::Fail(errors::Wrap(errors::Error::FromErrno(e, "read link type"), "not an Ethernet-like network"));
  }
  if (dlt != kDLTEthernet) {
    sys.close(fd);
    return errors::Fail("not an Ethernet-like network");
  }
  if (int e = sys.setImmediate(fd, 1)) return fail(e, "set immediate mode");
  timeval t{};
  t.tv_sec = kReadTimeout.count();
  if (int e = sys.setReadTimeout(fd, t)) return fail(e, "set read timeout");
  if (int e = sys.setFilter(fd, filterProgram())) return fail(e, "set filter");
  return fd;
}

namespace {

class bpfCapture final : public capture {
 public:
  bpfCapture(std::shared_ptr<bpfSys> sys, int fd) : sys_(std::move(sys)), fd_(fd), buf_(kBPFBufferLength) {}
  ~bpfCapture() override { close(); }

  errors::Expected<std::size_t> read(const seenFunc& fn) override {
    ssize_t n = sys_->read(fd_, buf_);
    if (n < 0) return errors::FailErrno(static_cast<int>(-n), "read");
    frames(std::span<const std::uint8_t>(buf_.data(), static_cast<std::size_t>(n)), fn);
    return static_cast<std::size_t>(n);
  }
  void close() override {
    if (fd_ >= 0) sys_->close(fd_);
    fd_ = -1;
  }

 private:
  std::shared_ptr<bpfSys> sys_;
  int fd_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

errors::Expected<std::shared_ptr<capture>> openBPFCapture(std::shared_ptr<bpfSys> sys, const std::string& name) {
  auto fd = openBPF(*sys, name);
  if (!fd) return std::unexpected(fd.error());
  return std::shared_ptr<capture>(std::make_shared<bpfCapture>(std::move(sys), *fd));
}

#ifdef __APPLE__
namespace {

int ioctlErr(int fd, unsigned long req, void* arg) { return ::ioctl(fd, req, arg) == 0 ? 0 : errno; }

class macSys final : public bpfSys {
 public:
  int open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }
  int setBufferLength(int fd, unsigned n) override {
    u_int v = n;
    return ioctlErr(fd, BIOCSBLEN, &v);
  }
  int attach(int fd, const std::string& ifname) override {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname.c_str(), sizeof ifr.ifr_name - 1);
    return ioctlErr(fd, BIOCSETIF, &ifr);
  }
  int linkType(int fd, unsigned& dlt) override {
    u_int v = 0;
    int e = ioctlErr(fd, BIOCGDLT, &v);
    dlt = v;
    return e;
  }
  int setImmediate(int fd, unsigned on) override {
    u_int v = on;
    return ioctlErr(fd, BIOCIMMEDIATE, &v);
  }
  int setReadTimeout(int fd, timeval t) override { return ioctlErr(fd, BIOCSRTIMEOUT, &t); }
  int setFilter(int fd, std::span<const bpfInsn> prog) override {
    std::vector<bpf_insn> insns(prog.begin(), prog.end());
    bpf_program p{static_cast<u_int>(insns.size()), insns.data()};
    return ioctlErr(fd, BIOCSETF, &p);
  }
  ssize_t read(int fd, std::span<std::uint8_t> buf) override {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    return n >= 0 ? n : -errno;
  }
  void close(int fd) override { ::close(fd); }
};

}  // namespace

std::shared_ptr<bpfSys> macBPF() { return std::make_shared<macSys>(); }
#endif

}  // namespace qm::lancast
