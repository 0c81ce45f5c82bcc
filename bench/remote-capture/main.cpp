// remote-capture [seconds] [--smooth]: a moving test pattern and pointer on a
// 1920x1080 Xvfb screen, drawn at 60 Hz, captured (the pointer drawn in) and
// encoded by the native capture layer as a session's source would, and
// decoded with libavcodec as the viewer would, all in this one run. Prints the frames per second that reach
// the decoder and two latencies: from the grab to the decoded picture, and
// from the drawing of a pattern to the decoded picture showing it (which adds
// the wait for the next grab). The peer in the same run is the grab alone
// (XShm at the same rate, no encoding), the floor of any capture.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <condition_variable>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture/x11.h"
#include "testing/h264/decoder.h"
#include "testing/h264/xscreen.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace cap = qm::capture;

namespace {

constexpr int kW = 1920, kH = 1080;

// The sequence number of a drawing, in the red and green of two marker
// blocks: 16 levels each, 256 numbers.
uint32_t markerColour(int seq) {
  int a = (seq / 16) % 16, b = seq % 16;
  return static_cast<uint32_t>((a * 16 + 8) << 16 | (b * 16 + 8) << 8);
}
int markerOf(const qm::h264test::Picture& p) {
  auto m = p.Mean(60, 60, 80, 80);
  int a = std::clamp(static_cast<int>(m[0] / 16), 0, 15);
  int b = std::clamp(static_cast<int>(m[1] / 16), 0, 15);
  return a * 16 + b;
}

struct Stats {
  std::vector<double> ms;
  std::string Line(const char* unit = "ms") {
    if (ms.empty()) return "n/a";
    std::sort(ms.begin(), ms.end());
    double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
    char buf[160];
    std::snprintf(buf, sizeof buf, "mean %.1f %s, p50 %.1f, p95 %.1f, max %.1f", mean, unit, at(0.5), at(0.95), ms.back());
    return buf;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  bool smooth = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smooth") == 0) {
      smooth = true;
    } else {
      seconds = std::max(1, std::atoi(argv[i]));
    }
  }
  if (auto why = qm::h264test::VirtualScreen::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "remote-capture: %s\n", why.c_str());
    return 77;
  }
  auto screen = qm::h264test::VirtualScreen::Start(kW, kH);
  if (!screen) {
    std::fprintf(stderr, "remote-capture: %s\n", screen.error().message().c_str());
    return 1;
  }
  const std::string display = (*screen)->Name();

  // The drawer: a bar sweeping across the screen, and the marker blocks
  // carrying the drawing's sequence number.
  std::atomic<bool> stop{false};
  std::mutex drawnMu;
  std::map<int, Clock::time_point> drawnAt;  // seq -> when the server had drawn it
  std::thread drawer([&] {
    Display* d = XOpenDisplay(display.c_str());
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    auto next = Clock::now();
    for (int seq = 0; !stop.load(); ++seq) {
      XSetForeground(d, gc, 0x303030);
      XFillRectangle(d, root, gc, 0, 0, kW, kH);
      XSetForeground(d, gc, 0xe0e0e0);
      XFillRectangle(d, root, gc, (seq * 16) % kW, 300, 200, 700);
      XSetForeground(d, gc, markerColour(seq));
      XFillRectangle(d, root, gc, 40, 40, 120, 120);
      // The pointer circles over the screen: the capture draws it into
      // every picture.
      XWarpPointer(d, None, root, 0, 0, 0, 0, kW / 2 + static_cast<int>(400 * std::cos(seq * 0.05)),
                   kH / 2 + static_cast<int>(300 * std::sin(seq * 0.05)));
      XSync(d, False);
      {
        std::lock_guard lock(drawnMu);
        drawnAt[seq] = Clock::now();
        if (drawnAt.size() > 600) drawnAt.erase(drawnAt.begin());
      }
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  });

  // The viewer: decodes every access unit in order on its own thread.
  struct Unit {
    std::string au;
    Clock::time_point grabbed;
  };
  std::mutex qMu;
  std::condition_variable qCv;
  std::deque<Unit> queue;
  Stats grabToView, drawToView;
  std::atomic<int> decoded{0};
  int keyFrames = 0;
  std::atomic<bool> measuring{false};
  std::thread viewer([&] {
    auto dec = qm::h264test::Decoder::New();
    if (!dec) return;
    std::map<int, Clock::time_point> lastSeen;
    for (;;) {
      Unit u;
      {
        std::unique_lock lock(qMu);
        qCv.wait(lock, [&] { return !queue.empty() || stop.load(); });
        if (queue.empty()) return;
        u = std::move(queue.front());
        queue.pop_front();
      }
      auto pics = (*dec)->Decode(std::span(reinterpret_cast<const uint8_t*>(u.au.data()), u.au.size()));
      auto now = Clock::now();
      if (!pics || pics->empty() || !measuring.load()) continue;
      decoded.fetch_add(1);
      grabToView.ms.push_back(std::chrono::duration<double, std::milli>(now - u.grabbed).count());
      int m = markerOf(pics->back());
      std::lock_guard lock(drawnMu);
      // The latest drawing with this number drawn before now.
      Clock::time_point best{};
      for (auto& [seq, at] : drawnAt) {
        if (seq % 256 == m && at <= now && at > best) best = at;
      }
      if (best != Clock::time_point{}) {
        drawToView.ms.push_back(std::chrono::duration<double, std::milli>(now - best).count());
      }
    }
  });

  // The capture, on the machine's clock; the grab time is on the same
  // steady clock the viewer reads.
  cap::NativeCallbacks cb;
  cb.frame = [&](int, std::span<const uint8_t> au, bool key, int, int, qm::clock::MonoTime grabbed) {
    if (key && measuring.load()) ++keyFrames;
    std::lock_guard lock(qMu);
    queue.push_back({std::string(au.begin(), au.end()), grabbed});
    qCv.notify_one();
  };
  cap::X11Native native(display, cb);
  auto monitors = native.Displays();
  if (auto err = native.Start(0, monitors.at(0).id, false)) {
    std::fprintf(stderr, "remote-capture: %s\n", err->c_str());
    return 1;
  }
  native.Smooth(0, smooth);
  std::this_thread::sleep_for(1s);  // warm-up: the first key frame and encoder start
  measuring.store(true);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  measuring.store(false);
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  native.Stop(0);
  int frames = decoded.load();

  // The peer: the grab alone at the same rate.
  Display* d = XOpenDisplay(display.c_str());
  Stats grabOnly;
  {
    Window root = DefaultRootWindow(d);
    auto next = Clock::now();
    auto end = next + std::chrono::seconds(std::min(seconds, 3));
    while (Clock::now() < end) {
      auto g0 = Clock::now();
      XImage* img = XGetImage(d, root, 0, 0, kW, kH, AllPlanes, ZPixmap);
      grabOnly.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - g0).count());
      if (img != nullptr) XDestroyImage(img);
      next += std::chrono::microseconds(smooth ? 16667 : 33333);
      std::this_thread::sleep_until(next);
    }
  }
  // What the pointer adds to each picture: its picture read from XFixes and
  // drawn over a frame.
  Stats pointer;
  {
    std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 4, 0x30);
    std::vector<uint32_t> argb;
    for (int i = 0; i < 300; ++i) {
      auto p0 = Clock::now();
      if (XFixesCursorImage* c = XFixesGetCursorImage(d)) {
        argb.assign(c->pixels, c->pixels + static_cast<size_t>(c->width) * c->height);
        cap::DrawCursor(frame.data(), kW * 4, kW, kH,
                        {c->x - c->xhot, c->y - c->yhot, c->width, c->height, argb});
        XFree(c);
      }
      pointer.ms.push_back(std::chrono::duration<double, std::micro>(Clock::now() - p0).count());
    }
  }
  XCloseDisplay(d);

  stop.store(true);
  qCv.notify_all();
  drawer.join();
  viewer.join();

  std::printf("remote-capture: %dx%d, pattern at 60 Hz, %s mode, %d s\n", kW, kH, smooth ? "smooth" : "normal",
              seconds);
  std::printf("  capture->encode->decode: %.1f frames/s (%d frames, %d key)\n", frames / elapsed, frames, keyFrames);
  std::printf("  grab to decoded picture: %s\n", grabToView.Line().c_str());
  std::printf("  drawn to decoded picture: %s\n", drawToView.Line().c_str());
  std::printf("  peer, grab alone (XGetImage): %s per grab\n", grabOnly.Line().c_str());
  std::printf("  the pointer (XFixes read and drawn): %s per picture\n", pointer.Line("us").c_str());
  return 0;
}
