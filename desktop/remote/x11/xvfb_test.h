// A virtual X server for the tests of this folder: Xvfb on a display number
// it picks itself (free for both its socket file and the abstract socket), no
// network listener, two RandR monitors side by side, and
// an X client that logs what reaches its window.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace qm::remote::xtest {

inline bool HaveXvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

class Xvfb {
 public:
  // A screen of w x h at 24 bits.
  Xvfb(int w, int h) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server ends with the test process, also when Xlib ends it on a
    // broken connection or a failed assertion aborts it.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    if (pid_ < 0) pid_ = 0;
    close(fds[1]);
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ != 0 && poll(&p, 1, 20000) == 1) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      num += c;
    }
    close(fds[0]);
    if (!num.empty()) name_ = ":" + num;
  }
  ~Xvfb() {
    if (pid_ != 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

struct MonitorSpec {
  const char* name;
  int x, y, w, h;
  bool primary;
};

// Replaces the screen's monitors with these; the first takes the screen's
// output, so that no automatic monitor stays beside them.
inline bool SetMonitors(::Display* d, const std::vector<MonitorSpec>& specs) {
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);  // probing would resize the screen
  if (res == nullptr) return false;
  RROutput out = res->noutput > 0 ? res->outputs[0] : 0;
  int n = 0;
  XRRMonitorInfo* have = XRRGetMonitors(d, root, False, &n);
  for (int i = 0; i < n; ++i) {
    for (const auto& s : specs) {
      if (have[i].name == XInternAtom(d, s.name, False)) XRRDeleteMonitor(d, root, have[i].name);
    }
  }
  if (have != nullptr) XRRFreeMonitors(have);
  XSync(d, False);
  bool first = true;
  for (const auto& s : specs) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, first && out != 0 ? 1 : 0);
    m->name = XInternAtom(d, s.name, False);
    m->primary = s.primary;
    m->x = s.x;
    m->y = s.y;
    m->width = s.w;
    m->height = s.h;
    m->mwidth = s.w / 4;
    m->mheight = s.h / 4;
    if (first && out != 0) m->outputs[0] = out;
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
    first = false;
  }
  XRRFreeScreenResources(res);
  XSync(d, False);
  return true;
}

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
