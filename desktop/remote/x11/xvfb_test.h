// A virtual X server for the tests of this folder (the test kit's Xvfb
// screen) and an X client that logs what reaches its window.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/h264/xscreen.h"

namespace qm::remote::xtest {

inline bool HaveXvfb() { return h264test::VirtualScreen::Unavailable().empty(); }

// The test kit's virtual screen, as these tests hold it.
class Xvfb {
 public:
  // A screen of w x h at 24 bits.
  Xvfb(int w, int h) {
    if (auto s = h264test::VirtualScreen::Start(w, h)) screen_ = std::move(*s);
  }

  bool ok() const { return screen_ != nullptr; }
  const std::string& name() const { return screen_->Name(); }
  h264test::VirtualScreen& screen() { return *screen_; }

 private:
  std::unique_ptr<h264test::VirtualScreen> screen_;
};

// An X client with one window over the whole screen that keeps the events it
// receives.
class EventLog {
 public:
  explicit EventLog(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    int s = DefaultScreen(d_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    win_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, DisplayWidth(d_, s), DisplayHeight(d_, s), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, win_);
    XSync(d_, False);
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~EventLog() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  ::Display* display() const { return d_; }
  Window window() const { return win_; }

  // Reads events until pred holds for one (true) or the time is up (false);
  // the events read on the way are kept in events().
  bool WaitFor(const std::function<bool(const XEvent&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == MappingNotify) {
          XRefreshKeyboardMapping(&e.xmapping);
          continue;
        }
        events_.push_back(e);
        if (pred(e)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, int(left.count()));
    }
  }
  // Keysym of a key event as this client reads it now (level 0 or, with
  // Shift held, level 1).
  KeySym Keysym(const XEvent& e) {
    XKeyEvent k = e.xkey;
    KeySym ks = NoSymbol;
    char buf[16];
    XLookupString(&k, buf, sizeof buf, &ks, nullptr);
    return ks;
  }
  std::vector<XEvent>& events() { return events_; }

 private:
  ::Display* d_ = nullptr;
  Window win_ = 0;
  std::vector<XEvent> events_;
};

}  // namespace qm::remote::xtest
