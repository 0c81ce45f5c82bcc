#include "testing/h264/xscreen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace qm::h264test {
namespace {

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::filesystem::path cand = std::filesystem::path(p.substr(start, end - start)) / name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

Display* X(void* p) { return static_cast<Display*>(p); }

}  // namespace

std::string VirtualScreen::Unavailable() {
  if (findProgram("Xvfb").empty()) return "Xvfb is not installed";
  return "";
}

errors::Expected<std::unique_ptr<VirtualScreen>> VirtualScreen::Start(int w, int h, const std::vector<Area>& monitors) {
  std::string xvfb = findProgram("Xvfb");
  if (xvfb.empty()) return errors::Fail("Xvfb is not installed");
  // A display number of its own, far from the low numbers other programs
  // pick, so that no other test's client lands on this screen.
  std::random_device rd;
  std::mt19937 rng(rd() ^ static_cast<unsigned>(::getpid()));
  std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "x24";
  for (int attempt = 0; attempt < 20; ++attempt) {
    int n = 2000 + static_cast<int>(rng() % 30000);
    if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0 ||
        ::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) {
      continue;
    }
    int fds[2];
    if (::pipe(fds) != 0) return errors::FailErrno(errno, "pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string fd = std::to_string(fds[1]);
    std::string name = ":" + std::to_string(n);
    std::vector<std::string> args = {xvfb, name, "-displayfd", fd, "-screen", "0", geometry, "-nolisten", "tcp",
                                     "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::unique_ptr<VirtualScreen> s(new VirtualScreen());
    // The server ends with the test process, also when Xlib ends it on a
    // broken connection or a failed assertion aborts it.
    const pid_t parent = ::getpid();
    s->pid_ = ::fork();
    if (s->pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::close(fds[0]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execv(xvfb.c_str(), argv.data());
      ::_exit(127);
    }
    int forkErr = errno;
    ::close(fds[1]);
    if (s->pid_ < 0) {
      ::close(fds[0]);
      s->pid_ = -1;
      return errors::FailErrno(forkErr, "start Xvfb");
    }
    // Xvfb writes its display number once it accepts clients; it ends
    // without a word when the number is taken.
    std::string number;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      number.append(buf, static_cast<size_t>(got));
      if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    if (number.empty()) continue;  // the destructor ends and reaps this one
    s->name_ = name;
    s->dpy_ = XOpenDisplay(s->name_.c_str());
    if (s->dpy_ == nullptr) return errors::Fail("cannot open display {}", s->name_);
    if (!monitors.empty()) s->SetMonitors(monitors);
    return s;
  }
  return errors::Fail("Xvfb found no free display");
}

VirtualScreen::~VirtualScreen() {
  if (dpy_ != nullptr) XCloseDisplay(X(dpy_));
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void VirtualScreen::Fill(const Area& a, uint32_t rgb) {
  Display* d = X(dpy_);
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, rgb);  // a 24-bit TrueColor visual: the pixel is 0xRRGGBB
  XFillRectangle(d, root, gc, a.x, a.y, static_cast<unsigned>(a.w), static_cast<unsigned>(a.h));
  XFreeGC(d, gc);
  XSync(d, False);
}

void VirtualScreen::SetMonitors(const std::vector<Area>& monitors, std::size_t primary) {
  Display* d = X(dpy_);
  Window root = DefaultRootWindow(d);
  for (auto& name : monitorNames_) XRRDeleteMonitor(d, root, XInternAtom(d, name.c_str(), False));
  monitorNames_.clear();
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);  // probing would resize the screen
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Area& a = monitors[i];
    // The first monitor takes the screen's output, which replaces the
    // server's own monitor of the whole screen.
    bool withOutput = i == 0 && res != nullptr && res->noutput > 0;
    XRRMonitorInfo* m = XRRAllocateMonitor(d, withOutput ? 1 : 0);
    std::string name = a.name != nullptr ? a.name : "M" + std::to_string(i);
    m->name = XInternAtom(d, name.c_str(), False);
    m->primary = i == primary;
    m->x = a.x;
    m->y = a.y;
    m->width = a.w;
    m->height = a.h;
    m->mwidth = a.w / 4;
    m->mheight = a.h / 4;
    if (withOutput) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
    monitorNames_.push_back(name);
  }
  if (res != nullptr) XRRFreeScreenResources(res);
  XSync(d, False);
}

}  // namespace qm::h264test
