#include "desktop/remote/x11/local_watch.h"

#include <thread>

// Before the X headers, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "desktop/remote/x11/platform_x11.h"
#include "desktop/remote/x11/xtest_input.h"
#include "desktop/remote/x11/xvfb_test.h"
#include "internal/clock/clock.h"
#include "testing/wait/wait.h"

namespace qm::remote {
namespace {

using namespace std::chrono_literals;

TEST(InjectedDevices, OnlyTheXTestDevicesOfTheClientPointersPairAreOurs) {
  // As an X server lists them with a second master pair "local" added.
  const std::vector<XInputDevice> devices = {
      {2, "Virtual core pointer", XIMasterPointer, 3, false},
      {3, "Virtual core keyboard", XIMasterKeyboard, 2, false},
      {4, "Virtual core XTEST pointer", XISlavePointer, 2, true},
      {5, "Virtual core XTEST keyboard", XISlaveKeyboard, 3, true},
      {6, "USB mouse", XISlavePointer, 2, false},
      {7, "AT keyboard", XISlaveKeyboard, 3, false},
      {8, "local pointer", XIMasterPointer, 9, false},
      {9, "local keyboard", XIMasterKeyboard, 8, false},
      {10, "local XTEST pointer", XISlavePointer, 8, true},
      {11, "local XTEST keyboard", XISlaveKeyboard, 9, true},
      {12, "tablet", XIFloatingSlave, 0, true},
  };
  EXPECT_EQ(InjectedDevices(devices, 2), (std::set<int>{4, 5}));
  EXPECT_EQ(InjectedDevices(devices, 8), (std::set<int>{10, 11}));
  EXPECT_TRUE(InjectedDevices({}, 2).empty());
}

// A second master pointer and keyboard whose XTest devices stand in for the
// hardware of the person at the machine.
struct LocalUser {
  ::Display* d = nullptr;
  explicit LocalUser(const std::string& display) {
    d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>("local");
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(d, False);
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllMasterDevices, &n);
    for (int i = 0; i < n; ++i) {
      if (std::string(info[i].name) == "local pointer") XISetClientPointer(d, None, info[i].deviceid);
    }
    XIFreeDeviceInfo(info);
    XSync(d, False);
  }
  ~LocalUser() {
    if (d != nullptr) XCloseDisplay(d);
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
  }
};


TEST(LocalInputWatch, CountsTheLocalUsersInputButNotOurOwn) {
  if (!xtest::HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  xtest::Xvfb x(800, 600);
  ASSERT_TRUE(x.ok());
  LocalUser user(x.name());
  ASSERT_NE(user.d, nullptr);
  auto injector = XTestInput::Open(x.name());
  ASSERT_TRUE(injector) << injector.error().message();
  clock::FakeClock clk;
  LocalActivity activity(clk);
  auto watch = LocalInputWatch::Open(x.name(), activity);
  ASSERT_TRUE(watch) << watch.error().message();
  auto run = task::WithCancel(task::Context());
  std::thread t([&] { (*watch)->Run(run.ctx); });

  user.move(100, 100);
  ASSERT_TRUE(testwait::Eventually([&] { return (*watch)->Events() >= 1; }));
  EXPECT_EQ(activity.Since(), 0s);
  EXPECT_TRUE(activity.ActiveNow());

  clk.Advance(10s);
  const uint64_t before = (*watch)->Events();
  (*injector)->Post(MoveByEvent{MouseMoved, 5, 5, ButtonLeft, 0});
  (*injector)->Post(KeyEvent{"KeyA", 0, true, false, 0});
  (*injector)->Post(KeyEvent{"KeyA", 0, false, false, 0});
  ASSERT_TRUE(testwait::Eventually([&] { return (*watch)->Events() >= before + 2; }));
  EXPECT_EQ(activity.Since(), 10s) << "injected input is not the local user's";
  EXPECT_FALSE(activity.ActiveNow());

  user.move(200, 200);
  ASSERT_TRUE(testwait::Eventually([&] { return activity.Since() == 0s; }));
  run.cancel();
  t.join();
}

// The local user's input is watched only while a session runs: a probe of
// the test's own sees each local event first, so "not counted" is exact.
TEST(X11Platform, WatchesTheLocalUserOnlyDuringASession) {
  auto bad = X11Platform::Open(":9999");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "open X display \":9999\"");
  if (!xtest::HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  xtest::Xvfb x(800, 600);
  ASSERT_TRUE(x.ok());
  clock::FakeClock clk;
  auto p = X11Platform::Open(x.name(), clk);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Input().MainBounds(), (Rect{0, 0, 800, 600}));
  LocalActivity seen(clk);
  auto probe = LocalInputWatch::Open(x.name(), seen);
  ASSERT_TRUE(probe);
  auto probing = task::WithCancel(task::Context());
  std::thread pt([&] { (*probe)->Run(probing.ctx); });
  LocalUser user(x.name());
  auto moveSeen = [&](int to) {
    const uint64_t before = (*probe)->Events();
    user.move(to, to);
    return testwait::Eventually([&] { return (*probe)->Events() > before; });
  };

  ASSERT_TRUE(moveSeen(10));
  EXPECT_FALSE((*p)->Local().ActiveNow()) << "no session: not watched";

  auto session = task::WithCancel(task::Context());
  std::thread watch([&] { (*p)->WatchLocal(session.ctx); });
  ASSERT_TRUE(testwait::Eventually([&] {
    user.move(20, 20);
    return (*p)->Local().ActiveNow();
  }));
  session.cancel();
  watch.join();
  clk.Advance(10s);
  ASSERT_TRUE(moveSeen(30));
  EXPECT_EQ((*p)->Local().Since(), 10s) << "the session ended: not watched";
  probing.cancel();
  pt.join();
}

}  // namespace
}  // namespace qm::remote
