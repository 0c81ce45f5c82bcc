#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/tun/tun.h"

namespace qm::tun {
namespace {

TEST(Linux, NamePatternMTUAndCloseWakesAReader) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  auto dev = CreateLinux("qmtuntest%d", 1280);
  ASSERT_TRUE(dev) << dev.error().message();
  auto name = (*dev)->Name();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind("qmtuntest", 0), 0u) << *name;
  EXPECT_NE(*name, "qmtuntest%d");
  EXPECT_EQ(*(*dev)->MTU(), 1280);

  // A reader waiting for packets ends with ErrClosed when the device closes.
  errors::Expected<std::size_t> got = 0;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(2000);
    std::span<std::uint8_t> bufs[] = {buf};
    std::size_t sizes[1];
    got = (*dev)->Read(bufs, sizes, 16);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE((*dev)->Close());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrClosed));
  EXPECT_TRUE((*dev)->Close()) << "closing twice is harmless";

  EXPECT_FALSE(CreateLinux("a-name-far-too-long-for-linux", 1280));
}

}  // namespace
}  // namespace qm::tun
