#include "internal/wg/udpio.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qm::wg {
namespace {

constexpr std::size_t MaxMessages = 64;
constexpr std::size_t MaxSegments = 64;
constexpr std::size_t MaxDatagram = 65000;

}  // namespace

errors::Expected<void> WriteBatch(int fd, std::span<const std::span<const std::uint8_t>> pkts,
                                  const sockaddr_storage& to, socklen_t toLen) {
  mmsghdr msgs[MaxMessages];
  iovec iov[MaxMessages];
  for (std::size_t done = 0; done < pkts.size();) {
    std::size_t n = std::min(MaxMessages, pkts.size() - done);
    for (std::size_t i = 0; i < n; i++) {
      iov[i] = {const_cast<std::uint8_t*>(pkts[done + i].data()), pkts[done + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
      msgs[i].msg_hdr.msg_namelen = toLen;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::FailErrno(errno, "write udp");
    }
    done += static_cast<std::size_t>(r == 0 ? 1 : r);
  }
  return {};
}

errors::Expected<Segmented> WriteSegmented(int fd, std::span<const std::span<const std::uint8_t>> pkts,
                                           const sockaddr_storage& to, socklen_t toLen) {
  // The packets stay where they are: each datagram gathers its segments from
  // their buffers, and the kernel copies them once into the datagram.
  thread_local std::vector<iovec> iov;
  iov.resize(std::min(pkts.size(), MaxMessages * MaxSegments));
  mmsghdr msgs[MaxMessages];
  std::size_t counts[MaxMessages];
  alignas(cmsghdr) char ctrl[MaxMessages][CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t i = 0;
  Segmented out;
  while (i < pkts.size()) {
    std::size_t nmsg = 0, nio = 0;
    for (; i < pkts.size() && nmsg < MaxMessages; nmsg++) {
      std::size_t seg = pkts[i].size(), bytes = 0, count = 0, first = nio;
      while (i < pkts.size() && count < MaxSegments && bytes + pkts[i].size() <= MaxDatagram) {
        std::size_t n = pkts[i].size();
        if (n > seg) break;
        iov[nio++] = {const_cast<std::uint8_t*>(pkts[i].data()), n};
        bytes += n;
        i++;
        count++;
        if (n < seg) break;  // a shorter packet ends the run
      }
      counts[nmsg] = count;
      msgs[nmsg] = {};
      auto& h = msgs[nmsg].msg_hdr;
      h.msg_name = const_cast<sockaddr_storage*>(&to);
      h.msg_namelen = toLen;
      h.msg_iov = &iov[first];
      h.msg_iovlen = count;
      if (count > 1) {
        h.msg_control = ctrl[nmsg];
        h.msg_controllen = sizeof ctrl[nmsg];
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto size = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
    }
    for (std::size_t done = 0; done < nmsg;) {
      int r = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(nmsg - done), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EMSGSIZE) {
          out.refused = errno;
          return out;
        }
        return errors::FailErrno(errno, "write udp");
      }
      std::size_t n = r == 0 ? 1 : static_cast<std::size_t>(r);
      for (std::size_t k = done; k < done + n; k++) out.sent += counts[k];
      done += n;
    }
  }
  return out;
}

bool BatchWriter::segments(netaddr::AddrPort to) {
  if (off_.load(std::memory_order_relaxed)) return false;
  if (!anyUnsegmented_.load(std::memory_order_relaxed)) return true;
  task::MutexLock lock(mu_);
  return !unsegmented_.contains(to);
}

void BatchWriter::unsegment(netaddr::AddrPort to) {
  task::MutexLock lock(mu_);
  if (unsegmented_.size() >= kMaxUnsegmented) unsegmented_.clear();
  unsegmented_.insert(to);
  anyUnsegmented_.store(true, std::memory_order_relaxed);
}

errors::Expected<BatchWriter::Learned> BatchWriter::Write(int fd, std::span<const std::span<const std::uint8_t>> pkts,
                                                          netaddr::AddrPort to, const sockaddr_storage& ss,
                                                          socklen_t len) {
  Learned learned = Learned::nothing;
  if (pkts.size() > 1 && segments(to)) {
    auto r = WriteSegmented(fd, pkts, ss, len);
    if (!r) return std::unexpected(r.error());
    if (r->refused == 0) return learned;
    if (r->refused == EMSGSIZE) {
      unsegment(to);
      learned = Learned::tooBigForPath;
    } else {
      off_.store(true, std::memory_order_relaxed);
      learned = Learned::noOffload;
    }
    pkts = pkts.subspan(r->sent);
  }
  if (auto r = WriteBatch(fd, pkts, ss, len); !r) return std::unexpected(r.error());
  return learned;
}

}  // namespace qm::wg
