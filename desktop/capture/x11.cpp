#include "desktop/capture/x11.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "desktop/capture/encoder.h"
#include "desktop/capture/sound.h"
#include "desktop/remote/wayland.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::capture {
namespace {

// X errors of our connections are recorded instead of ending the process;
// the errors of other connections go to the handler that was there before.
std::atomic<XErrorHandler> previousHandler{nullptr};
task::Mutex ourDisplaysMu;
std::vector<Display*> ourDisplays QM_GUARDED_BY(ourDisplaysMu);
thread_local int lastXError = 0;

int onXError(Display* d, XErrorEvent* e) {
  {
    task::MutexLock lock(ourDisplaysMu);
    if (std::find(ourDisplays.begin(), ourDisplays.end(), d) != ourDisplays.end()) {
      lastXError = e->error_code;
      return 0;
    }
  }
  if (auto prev = previousHandler.load(); prev != nullptr) return prev(d, e);
  return 0;
}

Display* openDisplay(const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [] { previousHandler.store(XSetErrorHandler(onXError)); });
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d != nullptr) {
    task::MutexLock lock(ourDisplaysMu);
    ourDisplays.push_back(d);
  }
  return d;
}

void closeDisplay(Display* d) {
  if (d == nullptr) return;
  {
    task::MutexLock lock(ourDisplaysMu);
    std::erase(ourDisplays, d);
  }
  XCloseDisplay(d);
}

double seconds(clock::MonoTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// One grab of a root-window rectangle, through shared memory when the
// server offers it.
class Grabber {
 public:
  Grabber(Display* d, remote::Rect r) : d_(d), r_(r) {
    int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    int depth = DefaultDepth(d, screen);
    if (XShmQueryExtension(d)) {
      img_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_,
                             static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
      if (img_ != nullptr) {
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
        if (shm_.shmid >= 0) {
          shm_.shmaddr = img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
          shm_.readOnly = False;
          lastXError = 0;
          if (shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &shm_)) {
            XSync(d, False);
            attached_ = lastXError == 0;
          }
          shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
        }
        if (!attached_) release();
      }
    }
  }
  ~Grabber() { release(); }
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // The picture as BGRX rows; null when the grab failed.
  XImage* Grab() {
    lastXError = 0;
    Window root = DefaultRootWindow(d_);
    if (attached_) {
      if (!XShmGetImage(d_, root, img_, r_.x, r_.y, AllPlanes) || lastXError != 0) return nullptr;
      return img_;
    }
    if (img_ != nullptr) XDestroyImage(img_);
    img_ = XGetImage(d_, root, r_.x, r_.y, static_cast<unsigned>(r_.w), static_cast<unsigned>(r_.h), AllPlanes,
                     ZPixmap);
    if (img_ == nullptr || lastXError != 0 || img_->bits_per_pixel != 32) return nullptr;
    return img_;
  }

 private:
  void release() {
    if (attached_) {
      XShmDetach(d_, &shm_);
      XSync(d_, False);
      attached_ = false;
    }
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
    if (img_ != nullptr) {
      img_->data = nullptr;  // shared memory, not Xlib's
      XDestroyImage(img_);
      img_ = nullptr;
    }
  }

  Display* d_;
  remote::Rect r_;
  XShmSegmentInfo shm_{};
  XImage* img_ = nullptr;
  bool attached_ = false;
};

// The pointer over one monitor, read from XFixes on every grab.
class Pointer {
 public:
  explicit Pointer(Display* d) : d_(d) {
    int event = 0, error = 0;
    have_ = XFixesQueryExtension(d, &event, &error) != 0;
  }
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;
  ~Pointer() { release(); }

  // Reads the pointer now; true when what it draws over the monitor at root
  // differs from the last read (it moved, changed its picture, or came or
  // went).
  bool Read(const remote::Rect& root) {
    release();
    if (have_) img_ = XFixesGetCursorImage(d_);
    State now;
    if (img_ != nullptr && img_->width > 0 && img_->height > 0) {
      int x = img_->x - img_->xhot - root.x, y = img_->y - img_->yhot - root.y;
      if (x < root.w && y < root.h && x + img_->width > 0 && y + img_->height > 0) {
        now = {true, x, y, img_->cursor_serial};
        pixels_.resize(static_cast<size_t>(img_->width) * img_->height);
        // XFixes gives 32-bit pixels in longs.
        for (size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<uint32_t>(img_->pixels[i]);
      }
    }
    bool changed = !(now == last_);
    last_ = now;
    return changed;
  }
  void Draw(XImage* img) const {
    if (!last_.shown || img->bits_per_pixel != 32 || img->red_mask != 0xff0000 || img->blue_mask != 0xff) return;
    DrawCursor(reinterpret_cast<uint8_t*>(img->data), img->bytes_per_line, img->width, img->height,
               {last_.x, last_.y, img_->width, img_->height, pixels_});
  }

 private:
  struct State {
    bool shown = false;
    int x = 0, y = 0;
    unsigned long serial = 0;
    bool operator==(const State&) const = default;
  };
  void release() {
    if (img_ != nullptr) XFree(img_);
    img_ = nullptr;
  }
  Display* d_;
  bool have_ = false;
  XFixesCursorImage* img_ = nullptr;
  std::vector<uint32_t> pixels_;
  State last_;
};

}  // namespace

void DrawCursor(uint8_t* bgrx, int stride, int width, int height, const CursorImage& c) {
  const int x0 = std::max(c.x, 0), x1 = std::min(c.x + c.w, width);
  const int y0 = std::max(c.y, 0), y1 = std::min(c.y + c.h, height);
  for (int y = y0; y < y1; ++y) {
    const uint32_t* src = c.argb.data() + static_cast<size_t>(y - c.y) * c.w;
    uint8_t* row = bgrx + static_cast<size_t>(y) * stride;
    for (int x = x0; x < x1; ++x) {
      const uint32_t p = src[x - c.x];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* px = row + static_cast<size_t>(x) * 4;
      // Premultiplied: source + destination * (1 - alpha).
      for (int ch = 0; ch < 3; ++ch) {
        const uint32_t sc = (p >> (8 * ch)) & 0xff;
        px[ch] = static_cast<uint8_t>(std::min<uint32_t>(255, sc + (px[ch] * (255 - a) + 127) / 255));
      }
    }
  }
}

std::vector<XMonitor> ToDisplays(const std::vector<RawMonitor>& listed) {
  // Monitors that show the same part of the root window mirror each other:
  // of each such set only the primary one counts, else the first listed.
  std::vector<RawMonitor> raw;
  for (size_t i = 0; i < listed.size(); ++i) {
    bool shadowed = false;
    for (size_t j = 0; j < listed.size() && !shadowed; ++j) {
      if (j == i || !(listed[j].root == listed[i].root)) continue;
      shadowed = listed[j].primary ? !listed[i].primary || j < i : !listed[i].primary && j < i;
    }
    if (!shadowed) raw.push_back(listed[i]);
  }
  if (raw.empty()) return {};
  size_t main = raw.size();
  for (size_t i = 0; i < raw.size() && main == raw.size(); ++i) {
    if (raw[i].primary) main = i;
  }
  for (size_t i = 0; i < raw.size() && main == raw.size(); ++i) {
    if (raw[i].root.x == 0 && raw[i].root.y == 0) main = i;
  }
  if (main == raw.size()) main = 0;
  int32_t ox = raw[main].root.x, oy = raw[main].root.y;
  std::vector<XMonitor> out;
  for (size_t i = 0; i < raw.size() && out.size() < kSlots; ++i) {
    const auto& r = raw[i].root;
    out.push_back({.display = {.bounds = {r.x - ox, r.y - oy, r.w, r.h}, .main = i == main, .id = raw[i].id},
                   .root = r});
  }
  return out;
}

std::vector<RawMonitor> ReadMonitors(void* xdisplay) {
  auto* d = static_cast<Display*>(xdisplay);
  Window root = DefaultRootWindow(d);
  std::vector<RawMonitor> out;
  int event = 0, error = 0;
  if (XRRQueryExtension(d, &event, &error)) {
    int n = 0;
    XRRMonitorInfo* ms = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; ms != nullptr && i < n; ++i) {
      if (ms[i].width <= 0 || ms[i].height <= 0) continue;
      out.push_back({.root = {ms[i].x, ms[i].y, ms[i].width, ms[i].height},
                     .primary = ms[i].primary != 0,
                     .id = static_cast<uint32_t>(ms[i].name)});
    }
    if (ms != nullptr) XRRFreeMonitors(ms);
  }
  if (out.empty()) {
    int s = DefaultScreen(d);
    out.push_back({.root = {0, 0, DisplayWidth(d, s), DisplayHeight(d, s)}, .primary = true, .id = 0});
  }
  return out;
}

// One slot's capture: the picture thread (which owns its X connection) and,
// with sound, the sound thread.
struct X11Native::Capture {
  int slot = 0;
  uint32_t id = 0;
  remote::Rect root;
  Display* dpy = nullptr;
  Pacer pacer;
  std::atomic<bool> stopped{false};
  std::atomic<bool> smoothChanged{false};
  task::Mutex mu;
  task::CondVar cv;
  bool poked QM_GUARDED_BY(mu) = false;
  task::Group pictures;  // grabs and encodes
  std::unique_ptr<SoundCapture> sound;

  void Poke() QM_EXCLUDES(mu) {
    task::MutexLock lock(mu);
    poked = true;
    cv.NotifyAll();
  }
};

X11Native::X11Native(std::string display, NativeCallbacks cb, const clock::Clock& clk)
    : display_(std::move(display)), cb_(std::move(cb)), clk_(clk) {}

X11Native::~X11Native() {
  for (int i = 0; i < kSlots; ++i) Stop(i);
}

bool X11Native::ScreenAccess(bool) {
  if (remote::WaylandSession()) return false;
  Display* d = openDisplay(display_);
  if (d == nullptr) return false;
  closeDisplay(d);
  return true;
}

std::string X11Native::AccessDenied() const {
  if (remote::WaylandSession()) return std::string(remote::kWaylandRefusal);
  return "this computer doesn't let Quillmere record the screen: there is no X display to capture (DISPLAY)";
}

std::vector<XMonitor> X11Native::Monitors() {
  Display* d = openDisplay(display_);
  if (d == nullptr) return {};
  auto out = ToDisplays(ReadMonitors(d));
  closeDisplay(d);
  return out;
}

std::vector<remote::Display> X11Native::Displays() {
  std::vector<remote::Display> out;
  for (auto& m : Monitors()) out.push_back(m.display);
  return out;
}

std::shared_ptr<X11Native::Capture> X11Native::find(int slot) {
  if (slot < 0 || slot >= kSlots) return nullptr;
  task::MutexLock lock(mu_);
  return slots_[static_cast<size_t>(slot)];
}

std::optional<std::string> X11Native::Start(int slot, uint32_t displayId, bool sound) {
  if (slot < 0 || slot >= kSlots) return kTooManyScreens;
  Display* d = openDisplay(display_);
  if (d == nullptr) return std::string(kCouldNotList);
  auto ms = ToDisplays(ReadMonitors(d));
  // The display asked for; failing that the main one; failing that the first.
  const XMonitor* pick = nullptr;
  for (auto& m : ms) {
    if (pick == nullptr && m.display.id == displayId) pick = &m;
  }
  for (auto& m : ms) {
    if (pick == nullptr && m.display.main) pick = &m;
  }
  if (pick == nullptr && !ms.empty()) pick = &ms.front();
  if (pick == nullptr) {
    closeDisplay(d);
    return std::string(kNoScreen);
  }
  auto c = std::make_shared<Capture>();
  c->slot = slot;
  c->id = pick->display.id;
  c->root = pick->root;
  c->dpy = d;
  {
    task::MutexLock lock(mu_);
    if (slots_[static_cast<size_t>(slot)] != nullptr) {
      closeDisplay(d);
      return std::string(kTooManyScreens);
    }
    slots_[static_cast<size_t>(slot)] = c;
  }
  if (sound) {
    c->sound = SoundCapture::Start(
        [this, slot](int rate, int channels) {
          if (cb_.audioConfig) cb_.audioConfig(slot, rate, channels);
        },
        [this, slot](std::span<const uint8_t> packet) {
          if (cb_.audio) cb_.audio(slot, packet);
        });
  }
  c->pictures.Go([this, c](const task::Context&) {
    Capture& cap = *c;
    std::unique_ptr<Grabber> grab;
    Pointer pointer(cap.dpy);
    std::unique_ptr<H264Encoder> enc;
    std::vector<uint8_t> last;  // the last grab, BGRX rows, without the pointer
    bool unsent = false;        // a change not encoded yet
    clock::MonoTime nextCheck = clk_.MonoNow() + std::chrono::seconds(1);
    clock::MonoTime due{};  // when the next grab is due
    auto stopWith = [&](const std::string& why) {
      if (!cap.stopped.exchange(true) && cb_.stopped) cb_.stopped(cap.slot, why);
    };
    while (!cap.stopped.load()) {
      clock::MonoTime now = clk_.MonoNow();
      if (cap.pacer.Paused()) {
        // Nothing is grabbed while paused; a resume or stop pokes the loop.
        task::UniqueLock lock(cap.mu);
        cap.cv.WaitUntil(lock, clk_, now + std::chrono::hours(1), [&]() QM_REQUIRES(cap.mu) { return cap.poked; });
        cap.poked = false;
        continue;
      }
      // The monitor may have moved, changed size or gone away.
      if (now >= nextCheck || grab == nullptr) {
        nextCheck = now + std::chrono::seconds(1);
        auto ms = ToDisplays(ReadMonitors(cap.dpy));
        const XMonitor* m = nullptr;
        for (auto& x : ms) {
          if (x.display.id == cap.id) m = &x;
        }
        if (m == nullptr) {
          stopWith("the screen went away");
          break;
        }
        if (grab == nullptr || !(m->root == cap.root)) {
          cap.root = m->root;
          grab.reset();
          grab = std::make_unique<Grabber>(cap.dpy, cap.root);
          last.clear();
        }
      }
      if (due == clock::MonoTime{}) due = now;
      XImage* img = grab->Grab();
      if (img == nullptr) {
        stopWith("couldn't read the screen");
        break;
      }
      clock::MonoTime grabbed = clk_.MonoNow();
      size_t bytes = static_cast<size_t>(img->bytes_per_line) * static_cast<size_t>(img->height);
      if (last.size() != bytes || std::memcmp(last.data(), img->data, bytes) != 0) {
        last.assign(img->data, img->data + bytes);
        unsent = true;
      }
      // The grab holds the screen without the pointer: it is drawn over the
      // grab itself (kept in `last` as it was), and its move alone is a change.
      if (pointer.Read(cap.root)) unsent = true;
      pointer.Draw(img);
      double t = seconds(grabbed);
      // An unchanging screen gives no frames unless a key frame is wanted; a
      // change too early to encode waits for the next grab.
      if ((unsent || cap.pacer.KeyWanted()) && cap.pacer.ShouldEncode(t)) {
        unsent = false;
        bool smooth = cap.pacer.Smooth();
        if (enc == nullptr || enc->SourceWidth() != cap.root.w || enc->SourceHeight() != cap.root.h ||
            enc->Smooth() != smooth) {
          enc.reset();
          auto e = H264Encoder::New(cap.root.w, cap.root.h, smooth);
          if (e) {
            enc = std::move(*e);
            cap.pacer.WantKey();  // every new encoder starts with a key frame
          }
        }
        if (enc != nullptr) {
          bool key = cap.pacer.Encode(t);
          Size out = enc->Out();
          // A failed encode drops this picture only.
          (void)enc->Encode(reinterpret_cast<const uint8_t*>(img->data), img->bytes_per_line, key,
                            [&](std::span<const uint8_t> au, bool isKey) {
                              if (!cap.stopped.load() && cb_.frame) cb_.frame(cap.slot, au, isKey, out.w, out.h, grabbed);
                            });
        }
      }
      // Grabs keep a steady cadence; a grab made early for a key-frame
      // request leaves it alone, and one that fell a whole interval behind
      // starts it again.
      if (grabbed >= due) {
        due += std::chrono::duration_cast<clock::MonoTime::duration>(std::chrono::duration<double>(cap.pacer.Interval()));
        if (due <= grabbed) due = grabbed;
      }
      auto at = due;
      task::UniqueLock lock(cap.mu);
      cap.cv.WaitUntil(lock, clk_, at, [&]() QM_REQUIRES(cap.mu) { return cap.poked; });
      cap.poked = false;
    }
  });
  return std::nullopt;
}

void X11Native::Stop(int slot) {
  std::shared_ptr<Capture> c;
  if (slot < 0 || slot >= kSlots) return;
  {
    task::MutexLock lock(mu_);
    c = std::move(slots_[static_cast<size_t>(slot)]);
  }
  if (c == nullptr) return;
  c->stopped.store(true);
  c->Poke();
  c->pictures.Stop();
  c->sound.reset();  // stops and joins the sound thread
  closeDisplay(c->dpy);
  c->dpy = nullptr;
}

void X11Native::Keyframe(int slot) {
  if (auto c = find(slot)) {
    c->pacer.WantKey();
    c->Poke();
  }
}

void X11Native::Pause(int slot, bool paused) {
  if (auto c = find(slot)) {
    c->pacer.SetPaused(paused);
    c->Poke();
  }
}

void X11Native::Smooth(int slot, bool smooth) {
  if (auto c = find(slot)) c->pacer.SetSmooth(smooth);
}

}  // namespace qm::capture
