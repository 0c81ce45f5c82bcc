#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/wg/bind.h"
#include "testing/wait/wait.h"

namespace qm::wg {
namespace {

struct Received {
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::string> from;
};

// Reads until n packets came in.
Received receive(ReceiveFunc& fn, std::size_t n) {
  Received r;
  std::vector<std::vector<std::uint8_t>> storage(64, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(64);
  std::vector<EndpointPtr> eps(64);
  while (r.packets.size() < n) {
    auto got = fn(bufs, sizes, eps);
    if (!got) break;
    for (std::size_t i = 0; i < *got; i++) {
      r.packets.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<long>(sizes[i]));
      r.from.push_back(eps[i]->DstToString());
    }
  }
  return r;
}

TEST(UDPBind, BatchesArriveWholeAndInOrder) {
  auto a = NewUDPBind(), b = NewUDPBind();
  auto oa = a->Open(0);
  auto ob = b->Open(0);
  ASSERT_TRUE(oa && ob);
  ASSERT_EQ(ob->receivers.size(), 1u);
  auto to = b->ParseEndpoint(fmt::format("127.0.0.1:{}", ob->port));
  ASSERT_TRUE(to);

  // Runs of equal sizes, a shorter packet ending a run, then larger ones:
  // the shapes that decide how packets are grouped for the kernel.
  std::vector<std::size_t> lengths = {1452, 1452, 1452, 700, 1452, 1452, 32, 32, 1500, 100, 1452};
  for (int i = 0; i < 60; i++) lengths.push_back(1452);
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < lengths.size(); i++) packets.emplace_back(lengths[i], static_cast<std::uint8_t>(i));
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  for (std::size_t at = 0; at < spans.size(); at += a->BatchSize()) {
    std::size_t n = std::min(a->BatchSize(), spans.size() - at);
    ASSERT_TRUE(a->Send(std::span(spans).subspan(at, n), *to));
  }
  auto got = receive(ob->receivers[0], packets.size());
  ASSERT_EQ(got.packets.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); i++) {
    EXPECT_EQ(got.packets[i], packets[i]) << "packet " << i;
    EXPECT_EQ(got.from[i], fmt::format("127.0.0.1:{}", oa->port));
  }
}

TEST(UDPBind, CloseEndsAWaitingReceiveAndTheBindOpensAgain) {
  auto b = NewUDPBind();
  auto o = b->Open(0);
  ASSERT_TRUE(o);
  EXPECT_FALSE(b->Open(0)) << "a second open without close";
  errors::Expected<std::size_t> r = 0;
  std::atomic<pid_t> receiver = 0;
  std::thread t([&] {
    receiver = testwait::ThreadID();
    std::vector<std::uint8_t> buf(100);
    std::span<std::uint8_t> bufs[] = {buf};
    std::size_t sizes[1];
    EndpointPtr eps[1];
    r = o->receivers[0](bufs, sizes, eps);
  });
  EXPECT_TRUE(testwait::Eventually([&] { return receiver != 0; }));
  EXPECT_TRUE(testwait::Blocked(receiver));
  ASSERT_TRUE(b->Close());
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBindClosed));
  auto again = b->Open(o->port);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->port, o->port);
}

TEST(UDPBind, Endpoints) {
  auto b = NewUDPBind();
  auto v4 = b->ParseEndpoint("192.0.2.1:513");
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)->DstToString(), "192.0.2.1:513");
  EXPECT_EQ((*v4)->DstToBytes(), (std::vector<std::uint8_t>{192, 0, 2, 1, 0x01, 0x02}));  // port low byte first
  EXPECT_EQ((*v4)->DstIP().String(), "192.0.2.1");
  auto v6 = b->ParseEndpoint("[2001:db8::1]:51820");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->DstToString(), "[2001:db8::1]:51820");
  EXPECT_EQ((*v6)->DstToBytes().size(), 18u);
  auto mapped = b->ParseEndpoint("[::ffff:192.0.2.1]:513");
  ASSERT_TRUE(mapped);
  EXPECT_EQ((*mapped)->DstToString(), "192.0.2.1:513");
  for (auto bad : {"192.0.2.1", "example.com:1", "[::1]", ""}) EXPECT_FALSE(b->ParseEndpoint(bad)) << bad;
}

}  // namespace
}  // namespace qm::wg
