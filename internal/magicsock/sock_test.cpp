#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "internal/magicsock/sock.h"

namespace qm::magicsock {
namespace {

// Batches sent segmented reach a reader with and without receive offload
// whole, in order and from the sender, however few slots each read offers;
// a datagram longer than its slot is dropped (size 0) without taking its
// neighbours along. Everything is waiting before the first read, so only
// the last read may come back short of its slots.
TEST(UDPSock, SegmentedBatchesArriveWholeAndInOrder) {
  auto a = udpSock::Listen(false, 0);
  ASSERT_TRUE(a);
  // Runs of equal sizes, a shorter packet ending a run, packets longer than
  // the reader's slots, then a long run that the kernel joins.
  std::vector<std::size_t> lengths = {1300, 1300, 1300, 700, 1300, 1300, 32, 32, 1600, 1600, 100, 1300};
  for (int i = 0; i < 150; i++) lengths.push_back(1300);
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < lengths.size(); i++) packets.emplace_back(lengths[i], static_cast<std::uint8_t>(i));
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());

  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "receive offload" : "plain");
    auto b = udpSock::Listen(false, 0);
    ASSERT_TRUE(b);
    (*b)->bigBuffers();
    if (offload) (*b)->receiveOffload();
    netaddr::AddrPort to(netaddr::Addr::V4(127, 0, 0, 1), (*b)->LocalPort());
    for (std::size_t at = 0; at < spans.size(); at += 64) {
      ASSERT_TRUE((*a)->WriteBatch(std::span(spans).subspan(at, std::min<std::size_t>(64, spans.size() - at)), to));
    }
    std::vector<std::vector<std::uint8_t>> storage(5, std::vector<std::uint8_t>(1500));
    std::vector<udpSock::Slot> slots(storage.size());
    std::size_t got = 0;
    while (got < packets.size()) {
      for (std::size_t i = 0; i < slots.size(); i++) slots[i] = {storage[i], 0, {}};
      auto n = (*b)->ReadBatch(slots);
      ASSERT_TRUE(n);
      ASSERT_GT(*n, 0u);
      if (got + *n < packets.size()) EXPECT_EQ(*n, slots.size()) << "a read after " << got << " packets";
      for (std::size_t i = 0; i < *n && got < packets.size(); i++, got++) {
        EXPECT_EQ(slots[i].from, netaddr::AddrPort(netaddr::Addr::V4(127, 0, 0, 1), (*a)->LocalPort()));
        if (packets[got].size() > storage[i].size()) {
          EXPECT_EQ(slots[i].n, 0u) << "packet " << got;
          continue;
        }
        ASSERT_EQ(slots[i].n, packets[got].size()) << "packet " << got;
        EXPECT_TRUE(std::equal(packets[got].begin(), packets[got].end(), storage[i].begin())) << "packet " << got;
      }
    }
  }
}

// A reader waiting on a quiet socket returns empty when woken, and one
// woken before it reads does not wait; both plain and with receive offload.
TEST(UDPSock, WakeEndsAWaitingRead) {
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "receive offload" : "plain");
    auto s = udpSock::Listen(false, 0);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Wakeable());
    if (offload) (*s)->receiveOffload();
    std::vector<std::uint8_t> buf(1500);
    udpSock::Slot slot{buf};
    auto waiting = std::async(std::launch::async, [&] { return (*s)->ReadBatch(std::span(&slot, 1)); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    (*s)->Wake();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get().value(), 0u);
    (*s)->Wake();
    EXPECT_EQ((*s)->ReadBatch(std::span(&slot, 1)).value(), 0u);
  }
}

// A read that left the socket empty makes the next one wait first: what
// comes meanwhile or later is read, and Wake still ends the wait.
TEST(UDPSock, AfterAReadThatEmptiedTheSocketTheNextWaitsForWhatComes) {
  auto a = udpSock::Listen(false, 0);
  ASSERT_TRUE(a);
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "receive offload" : "plain");
    auto b = udpSock::Listen(false, 0);
    ASSERT_TRUE(b);
    ASSERT_TRUE((*b)->Wakeable());
    if (offload) (*b)->receiveOffload();
    netaddr::AddrPort to(netaddr::Addr::V4(127, 0, 0, 1), (*b)->LocalPort());
    std::vector<std::vector<std::uint8_t>> storage(2, std::vector<std::uint8_t>(1500));
    std::vector<udpSock::Slot> slots(storage.size());
    auto send = [&](std::uint8_t tag) {
      std::vector<std::uint8_t> pkt(100, tag);
      std::span<const std::uint8_t> one[] = {pkt};
      ASSERT_TRUE((*a)->WriteBatch(one, to));
    };
    auto read = [&] {
      for (std::size_t i = 0; i < slots.size(); i++) slots[i] = {storage[i], 0, {}};
      return (*b)->ReadBatch(slots);
    };

    send(1);
    ASSERT_EQ(read().value(), 1u);  // short: the socket is empty now
    send(2);                        // arrives before the next read
    ASSERT_EQ(read().value(), 1u);
    EXPECT_EQ(storage[0][0], 2);
    auto waiting = std::async(std::launch::async, read);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    send(3);  // arrives while it waits
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(waiting.get().value(), 1u);
    EXPECT_EQ(storage[0][0], 3);
    waiting = std::async(std::launch::async, read);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    (*b)->Wake();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get().value(), 0u);
  }
}

// Datagrams to destinations of their own arrive at each in order, across
// more than one system call's worth; one that cannot be written (a
// broadcast address without permission, an IPv6 destination on an IPv4
// socket) is marked and the rest still go out, wherever it stands.
TEST(UDPSock, WriteEachGoesOnPastAFailure) {
  auto a = udpSock::Listen(false, 0);
  ASSERT_TRUE(a);
  std::vector<std::unique_ptr<udpSock>> dst;
  for (int i = 0; i < 3; i++) {
    auto b = udpSock::Listen(false, 0);
    ASSERT_TRUE(b);
    (*b)->bigBuffers();
    dst.push_back(std::move(*b));
  }
  constexpr std::size_t kCount = 300;
  const std::size_t bad[] = {0, 130, 131, kCount - 1};
  auto isBad = [&](std::size_t i) { return std::find(std::begin(bad), std::end(bad), i) != std::end(bad); };
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<udpSock::Datagram> ds;
  for (std::size_t i = 0; i < kCount; i++) packets.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  for (std::size_t i = 0; i < kCount; i++) {
    netaddr::AddrPort to(netaddr::Addr::V4(127, 0, 0, 1), dst[i % 3]->LocalPort());
    if (isBad(i)) {
      to = i % 2 == 0 ? netaddr::AddrPort(netaddr::Addr::V4(255, 255, 255, 255), 9)
                      : *netaddr::AddrPort::Parse("[::1]:9");
    }
    ds.push_back({packets[i], to, -1});
  }
  ASSERT_TRUE((*a)->WriteEach(ds));
  for (std::size_t i = 0; i < kCount; i++) EXPECT_EQ(ds[i].err != 0, isBad(i)) << "datagram " << i;

  for (std::size_t k = 0; k < dst.size(); k++) {
    std::vector<std::size_t> want;
    for (std::size_t i = k; i < kCount; i += 3) {
      if (!isBad(i)) want.push_back(i);
    }
    std::vector<std::vector<std::uint8_t>> storage(16, std::vector<std::uint8_t>(64));
    std::vector<udpSock::Slot> slots(storage.size());
    std::vector<std::size_t> got;
    while (got.size() < want.size()) {
      for (std::size_t i = 0; i < slots.size(); i++) slots[i] = {storage[i], 0, {}};
      auto n = dst[k]->ReadBatch(std::span(slots).first(std::min(slots.size(), want.size() - got.size())));
      ASSERT_TRUE(n);
      for (std::size_t i = 0; i < *n; i++) {
        ASSERT_EQ(slots[i].n, 2u);
        got.push_back(storage[i][0] | std::size_t{storage[i][1]} << 8);
      }
    }
    EXPECT_EQ(got, want) << "destination " << k;
  }
  (*a)->Close();
  EXPECT_FALSE((*a)->WriteEach(ds));
}

}  // namespace
}  // namespace qm::magicsock
