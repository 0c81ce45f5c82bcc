#include "desktop/remote/windows.h"

#include <gtest/gtest.h>

namespace qm::remote {
namespace {

TEST(ListableWindows, KeepsNormalWindowsOfOtherProgramsThatAreLargeEnough) {
  const int64_t self = 4242;
  const std::vector<WindowInfo> all = {
      {1, "Inbox", "Mail", 100, 0, 1200, 800},
      {2, "Quillmere", "desktop", self, 0, 900, 700},  // this program's own window
      {3, "Colours", "Paint", 101, 0, 60, 300},        // a palette
      {4, "Strip", "Paint", 101, 0, 300, 30},          // a strip
      {5, "Exactly", "Paint", 101, 0, 80, 40},         // just large enough
      {6, "", "Terminal", 102, 0, 640, 480},           // untitled
      {7, "Menu", "Panel", 103, 25, 1920, 40},          // not a normal window
      {8, "", "", 0, 0, 200, 200},                     // owner unknown
  };
  EXPECT_EQ(ListableWindows(all, self), (std::vector<RemoteWindow>{
                                            {1, "Inbox", "Mail"},
                                            {5, "Exactly", "Paint"},
                                            {6, "Terminal", "Terminal"},
                                            {8, "", ""},
                                        }));
}

TEST(WindowList, TheNativeTextDecodesOrGivesAnEmptyList) {
  const std::vector<RemoteWindow> list = {{18446744073709551615ull, "Ünïcode \"title\"", "App"}, {2, "b", ""}};
  EXPECT_EQ(DecodeWindowList(EncodeWindowList(list)), list);
  EXPECT_EQ(EncodeWindowList({}), "[]");
  for (std::string_view bad : {"", "{}", "[{\"id\":\"x\"}]", "[1,2", "null"}) {
    EXPECT_TRUE(DecodeWindowList(bad).empty()) << bad;
  }
}

TEST(WindowList, TheReplyIsAlwaysAList) {
  struct Failing : WindowSystem {
    errors::Expected<std::vector<WindowInfo>> Windows() override { return errors::Fail("no window manager"); }
    bool Focus(uint64_t) override { return false; }
  } failing;
  EXPECT_EQ(WindowsMessage(ListWindows(failing, 1)), R"({"t":"windows","list":[]})");
  EXPECT_EQ(WindowsMessage({{7, "Inbox", "Mail"}}), R"({"t":"windows","list":[{"id":7,"title":"Inbox","app":"Mail"}]})");
}

}  // namespace
}  // namespace qm::remote
