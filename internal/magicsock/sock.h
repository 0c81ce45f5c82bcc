// A UDP socket whose reader wakes when the socket is closed from another
// thread, or when another reader wants it (Wake). Closing releases the port at once; the descriptor number
// stays taken (by /dev/null, where no datagram goes) until the object is
// destroyed, so a call racing with the close never reaches a descriptor that
// was reused meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/mutex.h"
#include "internal/task/wakefd.h"
#include "internal/wg/udpio.h"

namespace qm::magicsock {

// Socket buffer size each way.
inline constexpr int kSocketBuffer = 4 << 20;

class udpSock {
 public:
  ~udpSock();
  udpSock(const udpSock&) = delete;
  udpSock& operator=(const udpSock&) = delete;

  // Binds the wildcard address of the family on `port` (0: any free port).
  // An IPv6 socket takes IPv6 only.
  static errors::Expected<std::unique_ptr<udpSock>> Listen(bool v6, std::uint16_t port);

  // Sets both buffers to kSocketBuffer, ignoring failure.
  void bigBuffers();
  // Asks the kernel to hand over runs of datagrams from one source as one
  // (UDP receive offload); ReadBatch cuts them back into datagrams. Costs
  // kJoinedReads buffers of 64 KiB; without kernel support nothing changes.
  void receiveOffload();
  // Writes the datagrams to one destination with as few system calls as the
  // system and the path allow; the first error ends the batch. Tells what
  // it learned about segmenting on the way. An IPv4 socket takes IPv4 (or
  // IPv4-mapped) destinations, an IPv6 socket IPv6 ones.
  errors::Expected<wg::BatchWriter::Learned> WriteBatch(std::span<const std::span<const std::uint8_t>> pkts,
                                                        netaddr::AddrPort to);
  // One datagram of WriteEach, with its own destination; err is what
  // writing it failed with (an errno), 0 once it went out.
  struct Datagram {
    std::span<const std::uint8_t> pkt;
    netaddr::AddrPort to;
    int err = 0;
  };
  // Writes each datagram to its destination, many to a system call, in
  // order. A datagram that fails does not stop the others. Fails as a whole
  // only once Close was called.
  errors::Expected<void> WriteEach(std::span<Datagram> ds);

  // One datagram of a batch read: the buffer it goes to, then its size and source.
  struct Slot {
    std::span<std::uint8_t> buf;
    std::size_t n = 0;
    netaddr::AddrPort from;
  };
  // Waits for at least one datagram and reads as many as are waiting, up to
  // slots.size(); returns their number, 0 when woken by Wake. One reader
  // at a time. Fails with the closed-connection error once Close was
  // called.
  errors::Expected<std::size_t> ReadBatch(std::span<Slot> slots) QM_EXCLUDES(readMu_);
  // Lets Wake work; before the first read.
  errors::Expected<void> Wakeable();
  // Makes a waiting ReadBatch, or else the next one, return at once (once
  // Wakeable).
  void Wake();
  // Wakes a blocked reader, fails every later read and write, and releases
  // the port (a shut-down UDP socket would keep it until closed).
  void Close();

  std::uint16_t LocalPort() const { return port_; }
  bool IsV6() const { return v6_; }

 private:
  udpSock() = default;
  // Reads joined datagrams into joined_ and hands out their segments.
  errors::Expected<std::size_t> readJoined(std::span<Slot> slots) QM_REQUIRES(readMu_);
  errors::Expected<std::size_t> readPlain(std::span<Slot> slots) QM_REQUIRES(readMu_);
  // Cuts what joined_ still holds into the slots; returns how many it filled.
  std::size_t cut(std::span<Slot> slots) QM_REQUIRES(readMu_);
  // After a read found nothing: waits until the socket is readable (true)
  // or Wake was called (false, the wake-up taken).
  bool waitReadable();

  // Joined datagrams read at most per call, and the segments of those read
  // but not yet handed out: joined datagram i lies in its 64 KiB of joined_,
  // from at_[i] to end_[i], in segments of seg_[i] bytes.
  static constexpr std::size_t kJoinedReads = 4;
  task::Mutex readMu_;  // held by the reader
  std::vector<std::uint8_t> joined_;  // sized before the first read
  std::size_t at_[kJoinedReads] QM_GUARDED_BY(readMu_) = {}, end_[kJoinedReads] QM_GUARDED_BY(readMu_) = {},
                                                          seg_[kJoinedReads] QM_GUARDED_BY(readMu_) = {};
  netaddr::AddrPort joinedFrom_[kJoinedReads] QM_GUARDED_BY(readMu_);
  // the datagrams not yet cut: next_ to count_
  std::size_t next_ QM_GUARDED_BY(readMu_) = 0, count_ QM_GUARDED_BY(readMu_) = 0;
  // The last read took fewer than it asked for: the socket was left empty.
  bool empty_ QM_GUARDED_BY(readMu_) = false;

  int fd_ = -1;
  task::WakeFd wake_;  // readable after Wake
  std::atomic<bool> shut_{false};
  wg::BatchWriter writer_;
  bool v6_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace qm::magicsock
