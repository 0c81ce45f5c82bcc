#include "desktop/remote/x11/ewmh_windows.h"

#include <unistd.h>

#include <cstring>

// Before the X headers, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include "desktop/remote/windows.h"
#include "desktop/remote/x11/xvfb_test.h"

namespace qm::remote {
namespace {

// Plays the window manager: keeps the client lists on the root window and
// receives what is sent to it there.
struct FakeWM {
  ::Display* d = nullptr;
  Window root = 0;
  std::vector<Window> stacking;  // bottom to top

  explicit FakeWM(const std::string& display) {
    d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureRedirectMask);
    Window check = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(d, root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
    XSync(d, False);
  }
  ~FakeWM() {
    if (d != nullptr) XCloseDisplay(d);
  }
  Atom atom(const char* name) { return XInternAtom(d, name, False); }

  struct WindowShape {
    const char* netName = nullptr;  // _NET_WM_NAME
    const char* oldName = nullptr;  // WM_NAME (Latin-1)
    const char* cls = nullptr;
    long pid = 0;
    int w = 300, h = 200;
    const char* type = nullptr;
    bool mapped = true;
    bool hidden = false;
  };
  Window add(const WindowShape& s) {
    Window w = XCreateSimpleWindow(d, root, 10, 10, s.w, s.h, 0, 0, 0);
    if (s.netName) {
      XChangeProperty(d, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(s.netName), int(strlen(s.netName)));
    }
    if (s.oldName) XStoreName(d, w, s.oldName);
    if (s.cls) {
      std::string both = std::string("instance") + '\0' + s.cls + '\0';
      XChangeProperty(d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(both.data()), int(both.size()));
    }
    if (s.pid) XChangeProperty(d, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                               reinterpret_cast<const unsigned char*>(&s.pid), 1);
    if (s.type) {
      Atom t = atom(s.type);
      XChangeProperty(d, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
    }
    if (s.hidden) {
      Atom h = atom("_NET_WM_STATE_HIDDEN");
      XChangeProperty(d, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&h), 1);
    }
    if (s.mapped) XMapWindow(d, w);
    stacking.push_back(w);
    publish();
    return w;
  }
  void publish() {
    std::vector<long> ids(stacking.begin(), stacking.end());
    XChangeProperty(d, root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(ids.data()), int(ids.size()));
    XSync(d, False);
  }
  // The _NET_ACTIVE_WINDOW requests received so far.
  std::vector<Window> activations() {
    std::vector<Window> out;
    XSync(d, False);
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.message_type == atom("_NET_ACTIVE_WINDOW")) {
        out.push_back(e.xclient.window);
      }
    }
    return out;
  }
};

TEST(EwmhWindows, ListsTheWindowManagersClientsFrontToBackAndAsksItToFocus) {
  if (!xtest::HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  xtest::Xvfb x(1280, 1024);
  ASSERT_TRUE(x.ok());
  auto ws = EwmhWindows::Open(x.name());
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_FALSE((*ws)->Windows()) << "no window manager yet";
  EXPECT_EQ(WindowsMessage(ListWindows(**ws, getpid())), R"({"t":"windows","list":[]})");

  FakeWM wm(x.name());
  ASSERT_NE(wm.d, nullptr);
  const long self = getpid();
  Window mail = wm.add({.netName = "Inbox — 3 unread", .cls = "Mail", .pid = 100});
  wm.add({.netName = "Quillmere", .cls = "Desktop", .pid = self});
  wm.add({.netName = "Colours", .cls = "Paint", .pid = 101, .w = 60, .h = 300});
  wm.add({.netName = "Exactly", .cls = "Paint", .pid = 101, .w = 80, .h = 40});
  Window term = wm.add({.cls = "XTerm", .pid = 102});
  wm.add({.netName = "Panel", .cls = "Panel", .pid = 103, .w = 1280, .h = 40, .type = "_NET_WM_WINDOW_TYPE_DOCK"});
  wm.add({.netName = "Settings", .cls = "Prefs", .pid = 104, .type = "_NET_WM_WINDOW_TYPE_DIALOG"});
  wm.add({.netName = "Minimised", .cls = "Mail", .pid = 100, .hidden = true});
  wm.add({.netName = "Withdrawn", .cls = "Mail", .pid = 100, .mapped = false});
  Window gone = wm.add({.netName = "Closing", .cls = "Mail", .pid = 100});
  wm.add({.oldName = "caf\xe9", .cls = "Old"});
  XDestroyWindow(wm.d, gone);  // still listed by the window manager for a moment
  XSync(wm.d, False);

  auto all = (*ws)->Windows();
  ASSERT_TRUE(all) << all.error().message();
  const auto listed = ListableWindows(*all, self);
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& w : listed) shown.emplace_back(w.title, w.app);
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                       {"caf\u00e9", "Old"},
                       {"Settings", "Prefs"},
                       {"XTerm", "XTerm"},
                       {"Exactly", "Paint"},
                       {"Inbox \u2014 3 unread", "Mail"},
                   }));
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[2].id, term);
  EXPECT_EQ(listed[4].id, mail);

  EXPECT_TRUE((*ws)->Focus(mail));
  EXPECT_FALSE((*ws)->Focus(gone + 1000)) << "not a client window";
  EXPECT_FALSE((*ws)->Focus(uint64_t(1) << 40));
  EXPECT_EQ(wm.activations(), (std::vector<Window>{mail}));

  // Without a window manager the window is raised and focused directly.
  XDeleteProperty(wm.d, wm.root, wm.atom("_NET_SUPPORTING_WM_CHECK"));
  XSync(wm.d, False);
  EXPECT_TRUE((*ws)->Focus(term));
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(wm.d, &focused, &revert);
  EXPECT_EQ(focused, term);
  EXPECT_TRUE(wm.activations().empty());
}

}  // namespace
}  // namespace qm::remote
