// The remote host's platform under X11 in one piece: input through XTest,
// the local user's input watched through XInput2 while a session runs, the
// EWMH window list and the CLIPBOARD selection.
#pragma once

#include <memory>
#include <string>

#include "desktop/remote/gating.h"
#include "desktop/remote/platform.h"
#include "desktop/remote/x11/ewmh_windows.h"
#include "desktop/remote/x11/local_watch.h"
#include "desktop/remote/x11/xclipboard.h"
#include "desktop/remote/x11/xtest_input.h"
#include "internal/clock/clock.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"

namespace qm::remote {

class X11Platform {
 public:
  // Opens its connections to the display ("" for $DISPLAY).
  static errors::Expected<std::unique_ptr<X11Platform>> Open(const std::string& display,
                                                               const clock::Clock& clk = clock::System(),
                                                               logger::Logf logf = {});
  ~X11Platform();
  X11Platform(const X11Platform&) = delete;
  X11Platform& operator=(const X11Platform&) = delete;

  InputBackend& Input() { return *input_; }
  WindowSystem& Windows() { return *windows_; }
  Clipboard& SystemClipboard() { return *clipboard_; }
  const LocalActivity& Local() const { return local_; }
  // Watches the local user's input into Local() until done ends: one watch
  // per session from another machine, none in between. Without XInput 2.2
  // the local user never counts as active (logged).
  void WatchLocal(const task::Context& done);

 private:
  X11Platform(std::string display, const clock::Clock& clk, logger::Logf logf)
      : display_(std::move(display)), logf_(std::move(logf)), local_(clk) {}
  const std::string display_;
  const logger::Logf logf_;
  LocalActivity local_;
  std::unique_ptr<XTestInput> input_;
  std::unique_ptr<EwmhWindows> windows_;
  std::unique_ptr<XClipboard> clipboard_;
};

}  // namespace qm::remote
