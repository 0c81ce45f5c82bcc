// The local user's own input, noticed through XInput2 raw events on the root
// window (pointer motion, button presses including the wheel, key presses),
// so that the person at this machine keeps priority over a remote viewer.
// Input that this process injects through XTest comes from the XTest devices
// of the core master pair and is left out.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "desktop/remote/gating.h"
#include "internal/errors/errors.h"
#include "internal/task/context.h"

namespace qm::remote {

// What the X server tells about one input device.
struct XInputDevice {
  int id = 0;
  std::string name;
  int use = 0;         // XIMasterPointer 1, XIMasterKeyboard 2, XISlavePointer 3, XISlaveKeyboard 4, XIFloatingSlave 5
  int attachment = 0;  // a master's paired master, a slave's master
  bool xtest = false;  // an XTest device
};
// The devices whose events are injected input: the XTest slaves of the master
// pointer that XTest requests go through (the client pointer) and of its
// paired keyboard.
std::set<int> InjectedDevices(const std::vector<XInputDevice>& devices, int clientPointer);

class LocalInputWatch {
 public:
  // Opens the display ("" for $DISPLAY) and selects the raw events; fails
  // when the server lacks XInput 2.2.
  static errors::Expected<std::unique_ptr<LocalInputWatch>> Open(const std::string& display,
                                                                   LocalActivity& activity);
  ~LocalInputWatch();
  LocalInputWatch(const LocalInputWatch&) = delete;
  LocalInputWatch& operator=(const LocalInputWatch&) = delete;

  // Touches the activity for every local input event until ctx ends.
  void Run(const task::Context& ctx);

  // Raw input events read so far, injected ones included.
  uint64_t Events() const { return events_.load(); }

  struct Impl;

 private:
  explicit LocalInputWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;  // used by Run's thread only
  std::atomic<uint64_t> events_{0};
};

}  // namespace qm::remote
