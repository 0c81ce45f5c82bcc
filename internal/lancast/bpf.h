// The macOS capture: the kernel's packet filter devices /dev/bpf0 to
// /dev/bpf255. Every device call goes through bpfSys, one operation per
// ioctl, so that the opening and configuring order, the search over busy
// devices and the reading of records are tested without the devices.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/errors/errors.h"
#include "internal/lancast/capture.h"
#include "internal/lancast/lancast.h"

namespace qm::lancast {

inline constexpr int kBPFDevices = 256;
inline constexpr unsigned kBPFBufferLength = 32768;
inline constexpr unsigned kDLTEthernet = 1;

// The device calls. Each returns 0 or an errno value; open returns the
// descriptor or minus an errno value, read the byte count or minus an errno
// value.
class bpfSys {
 public:
  virtual ~bpfSys() = default;
  virtual int open(const std::string& path) = 0;                         // read and write
  virtual int setBufferLength(int fd, unsigned n) = 0;                   // BIOCSBLEN
  virtual int attach(int fd, const std::string& ifname) = 0;             // BIOCSETIF
  virtual int linkType(int fd, unsigned& dlt) = 0;                       // BIOCGDLT
  virtual int setImmediate(int fd, unsigned on) = 0;                     // BIOCIMMEDIATE
  virtual int setReadTimeout(int fd, timeval t) = 0;                     // BIOCSRTIMEOUT
  virtual int setFilter(int fd, std::span<const bpfInsn> prog) = 0;  // BIOCSETF
  virtual ssize_t read(int fd, std::span<std::uint8_t> buf) = 0;
  virtual void close(int fd) = 0;
};

// The first free device, configured for the interface: buffer length,
// interface, an Ethernet link type, immediate mode, a 1 s read timeout, the
// capture filter. A failed step closes the device.
errors::Expected<int> openBPF(bpfSys& sys, const std::string& name);

// openBPF as a capture whose reads walk the device's records.
errors::Expected<std::shared_ptr<capture>> openBPFCapture(std::shared_ptr<bpfSys> sys, const std::string& name);

#ifdef __APPLE__
// The real devices.
std::shared_ptr<bpfSys> macBPF();
#endif

}  // namespace qm::lancast
