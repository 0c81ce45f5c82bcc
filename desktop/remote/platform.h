// What the remote host needs of the machine: posting input events, the
// monitors, the pointer, and the window list. Each platform gives one
// implementation (XTest and EWMH under X11); the session code and its tests
// see only these interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/remote/display.h"
#include "desktop/remote/input.h"
#include "desktop/remote/protocol.h"
#include "internal/errors/errors.h"

namespace qm::remote {

inline constexpr std::size_t kMaxDisplays = 16;

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // Posts one event; a refused event is dropped without a report.
  virtual void Post(const PostedEvent& ev) = 0;
  // The current pointer location in global points.
  virtual Point CursorAt() = 0;
  // The active monitors, at most 16.
  virtual std::vector<Display> Displays() = 0;
  // The main display's bounds.
  virtual Rect MainBounds() = 0;
  // A session ended: releases whatever input the back end still holds
  // pressed (after the session released what its viewer held).
  virtual void ReleaseAll() {}
};

// Performs one admitted viewer message: the process's input state turns it
// into events (on the stream's rectangle, the main display without one) and
// the back end posts them.
void Deliver(Injector& state, InputBackend& backend, const std::optional<Rect>& rect, const InputEvent& ev);

// One window as the window system lists it, front to back.
struct WindowInfo {
  uint64_t id = 0;
  std::string title;  // may be empty
  std::string app;    // the owning application's name, empty when unknown
  int64_t pid = 0;    // the owner's process id, 0 when unknown
  int layer = 0;      // 0: a normal window
  int32_t w = 0, h = 0;
  bool operator==(const WindowInfo&) const = default;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual errors::Expected<std::vector<WindowInfo>> Windows() = 0;
  // Raises the window and activates its application; false when there is no
  // such window.
  virtual bool Focus(uint64_t id) = 0;
};

}  // namespace qm::remote
