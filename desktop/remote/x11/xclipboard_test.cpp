#include "desktop/remote/x11/xclipboard.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Before the X headers, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include "desktop/remote/x11/xvfb_test.h"
#include "testing/wait/wait.h"

namespace qm::remote {
namespace {

// Another program that owns the clipboard and hands its text over in pieces
// (INCR), as toolkits do with large copies.
class IncrOwner {
 public:
  IncrOwner(const std::string& display, std::string text, std::size_t piece)
      : text_(std::move(text)), piece_(piece) {
    d_ = XOpenDisplay(display.c_str());
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, atom("CLIPBOARD"), w_, CurrentTime);
    XSync(d_, False);
    if (pipe(stop_) != 0) return;
    thread_ = std::thread([this] { loop(); });
  }
  ~IncrOwner() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    XCloseDisplay(d_);
  }

 private:
  Atom atom(const char* n) { return XInternAtom(d_, n, False); }
  void loop() {
    Window to = 0;
    Atom prop = 0;
    std::size_t sent = 0;
    bool sending = false;
    while (true) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) {
          const XSelectionRequestEvent& q = e.xselectionrequest;
          XEvent n{};
          n.xselection.type = SelectionNotify;
          n.xselection.requestor = q.requestor;
          n.xselection.selection = q.selection;
          n.xselection.target = q.target;
          n.xselection.time = q.time;
          n.xselection.property = None;
          if (q.target == atom("UTF8_STRING")) {
            long size = long(text_.size());
            XSelectInput(d_, q.requestor, PropertyChangeMask);
            XChangeProperty(d_, q.requestor, q.property, atom("INCR"), 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            n.xselection.property = q.property;
            to = q.requestor;
            prop = q.property;
            sent = 0;
            sending = true;
          }
          XSendEvent(d_, q.requestor, False, 0, &n);
          XFlush(d_);
        } else if (e.type == PropertyNotify && sending && e.xproperty.window == to && e.xproperty.atom == prop &&
                   e.xproperty.state == PropertyDelete) {
          const std::string chunk = text_.substr(std::min(sent, text_.size()), piece_);
          XChangeProperty(d_, to, prop, atom("UTF8_STRING"), 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(chunk.data()), int(chunk.size()));
          XFlush(d_);
          sent += chunk.size();
          if (chunk.empty()) sending = false;
        }
      }
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) return;
    }
  }

  ::Display* d_ = nullptr;
  Window w_ = 0;
  std::string text_;
  std::size_t piece_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

TEST(XClipboard, TextTravelsBetweenProgramsThroughTheClipboardSelection) {
  if (!xtest::HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  xtest::Xvfb x(640, 480);
  ASSERT_TRUE(x.ok());
  auto a = XClipboard::Open(x.name());
  auto b = XClipboard::Open(x.name());
  ASSERT_TRUE(a && b);
  auto empty = (*b)->Text();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "") << "nobody owns the clipboard yet";

  ASSERT_TRUE((*a)->SetText("h\u00e9llo \u2192 world"));
  auto got = (*b)->Text();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "h\u00e9llo \u2192 world");
  ASSERT_TRUE((*b)->SetText("back"));
  got = (*a)->Text();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "back") << "the first owner lost the selection";

  // A real X client on both sides.
  if (std::system("command -v xclip >/dev/null 2>&1") == 0) {
    const std::string xclip = "xclip -display " + x.name() + " -selection clipboard";
    ASSERT_TRUE((*a)->SetText("to xclip \u2713"));
    std::string out;
    if (FILE* f = popen((xclip + " -o -t UTF8_STRING").c_str(), "r")) {
      char buf[256];
      while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      pclose(f);
    }
    EXPECT_EQ(out, "to xclip \u2713");
    // xclip stays in the background, owning the selection, until it loses it.
    ASSERT_EQ(std::system(("printf %s 'from xclip' | " + xclip + " -i >/dev/null 2>&1").c_str()), 0);
    // Its background process takes the selection after the command returned.
    (void)testwait::Eventually([&] {
      got = (*b)->Text();
      return got && *got == "from xclip";
    });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "from xclip");
  }

  // A large copy in pieces, and one over the limit.
  std::string large(70000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 97) large[i] = char('a' + i % 26);
  {
    IncrOwner owner(x.name(), large, 4096);
    got = (*a)->Text();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, large);
  }
  {
    IncrOwner owner(x.name(), std::string((1 << 20) + 1, 'y'), 65536);
    got = (*a)->Text();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "clipboard text too long");
  }
}

}  // namespace
}  // namespace qm::remote
