#include "desktop/remote/x11/local_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "internal/task/wakefd.h"

namespace qm::remote {

std::set<int> InjectedDevices(const std::vector<XInputDevice>& devices, int clientPointer) {
  std::set<int> masters = {clientPointer};
  for (const auto& d : devices) {
    if (d.id == clientPointer && d.use == XIMasterPointer) masters.insert(d.attachment);
  }
  std::set<int> out;
  for (const auto& d : devices) {
    if (d.xtest && (d.use == XISlavePointer || d.use == XISlaveKeyboard) && masters.count(d.attachment) != 0) {
      out.insert(d.id);
    }
  }
  return out;
}

struct LocalInputWatch::Impl {
  ::Display* dpy = nullptr;
  int opcode = 0;
  task::WakeFd wake;
  Atom xtestProp = 0;
  LocalActivity* activity = nullptr;
  std::set<int> injected;

  ~Impl() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }

  bool isXTest(int id, const char* name) {
    if (xtestProp != 0) {
      int n = 0;
      Atom* props = XIListProperties(dpy, id, &n);
      bool found = false;
      for (int i = 0; i < n && !found; ++i) found = props[i] == xtestProp;
      if (props != nullptr) XFree(props);
      if (found) return true;
    }
    return std::strstr(name, "XTEST") != nullptr;
  }

  void readDevices() {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
    std::vector<XInputDevice> devs;
    for (int i = 0; info != nullptr && i < n; ++i) {
      devs.push_back({info[i].deviceid, info[i].name, info[i].use, info[i].attachment,
                      isXTest(info[i].deviceid, info[i].name)});
    }
    if (info != nullptr) XIFreeDeviceInfo(info);
    // A client that never chose a pointer (the injector) goes through the
    // virtual core pointer.
    int pointer = 0;
    if (!XIGetClientPointer(dpy, None, &pointer) || pointer == 0) {
      pointer = 2;
      for (const auto& d : devs) {
        if (d.use == XIMasterPointer && d.name == "Virtual core pointer") pointer = d.id;
      }
    }
    injected = InjectedDevices(devs, pointer);
  }

  // One event from the server; true when it was raw input.
  bool handle(XEvent& e) {
    if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode) return false;
    if (!XGetEventData(dpy, &e.xcookie)) return false;
    bool raw = false;
    switch (e.xcookie.evtype) {
      case XI_RawMotion:
      case XI_RawButtonPress:
      case XI_RawKeyPress: {
        raw = true;
        const auto* r = static_cast<const XIRawEvent*>(e.xcookie.data);
        if (injected.count(r->sourceid) == 0) activity->Touch();
        break;
      }
      case XI_HierarchyChanged:
        readDevices();
        break;
      default:
        break;
    }
    XFreeEventData(dpy, &e.xcookie);
    return raw;
  }
};

errors::Expected<std::unique_ptr<LocalInputWatch>> LocalInputWatch::Open(const std::string& display,
                                                                          LocalActivity& activity) {
  auto impl = std::make_unique<Impl>();
  impl->activity = &activity;
  impl->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (impl->dpy == nullptr) return errors::Fail("open X display {:?}", display);
  int event = 0, error = 0;
  if (!XQueryExtension(impl->dpy, "XInputExtension", &impl->opcode, &event, &error)) {
    return errors::Fail("the X server has no XInput extension");
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(impl->dpy, &major, &minor) != Success) return errors::Fail("the X server lacks XInput 2.2");
  auto wake = task::WakeFd::Open();
  if (!wake) return std::unexpected(wake.error());
  impl->wake = std::move(*wake);
  impl->xtestProp = XInternAtom(impl->dpy, "XTEST Device", True);
  impl->readDevices();

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawKeyPress);
  XIEventMask raw{XIAllMasterDevices, sizeof bits, bits};
  unsigned char hbits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hbits, XI_HierarchyChanged);
  XIEventMask hierarchy{XIAllDevices, sizeof hbits, hbits};
  XIEventMask masks[] = {raw, hierarchy};
  XISelectEvents(impl->dpy, DefaultRootWindow(impl->dpy), masks, 2);
  XSync(impl->dpy, False);
  return std::unique_ptr<LocalInputWatch>(new LocalInputWatch(std::move(impl)));
}

LocalInputWatch::LocalInputWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalInputWatch::~LocalInputWatch() = default;

void LocalInputWatch::Run(const task::Context& ctx) {
  Impl& x = *impl_;
  auto reg = x.wake.WakeOnDone(ctx);
  while (!ctx.Done()) {
    while (XPending(x.dpy) > 0) {
      XEvent e;
      XNextEvent(x.dpy, &e);
      if (x.handle(e)) events_.fetch_add(1);
    }
    pollfd fds[2] = {{ConnectionNumber(x.dpy), POLLIN, 0}, {x.wake.Fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & (POLLHUP | POLLERR)) return;
  }
}

}  // namespace qm::remote
