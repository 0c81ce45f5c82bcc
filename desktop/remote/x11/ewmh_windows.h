// The window list and window focus through the window manager's EWMH
// properties: the client list front to back (_NET_CLIENT_LIST_STACKING, else
// _NET_CLIENT_LIST), each window's title (_NET_WM_NAME, else WM_NAME), its
// application (the class of WM_CLASS), its process (_NET_WM_PID), its size,
// and whether it is a normal window; focus asks the window manager through a
// _NET_ACTIVE_WINDOW message. Its own X connection (XCB: a window that
// closes on the way is an error of that request alone).
#pragma once

#include <memory>
#include <string>

#include "desktop/remote/platform.h"
#include "internal/task/mutex.h"

namespace qm::remote {

class EwmhWindows final : public WindowSystem {
 public:
  // Opens the display ("" for $DISPLAY).
  static errors::Expected<std::unique_ptr<EwmhWindows>> Open(const std::string& display);
  ~EwmhWindows() override;

  // Mapped client windows, front to back; fails when no window manager lists
  // them.
  errors::Expected<std::vector<WindowInfo>> Windows() override QM_EXCLUDES(mu_);
  // Asks the window manager to activate the window (raises it and gives it
  // the focus itself when no window manager runs); false when there is no
  // such client window.
  bool Focus(uint64_t id) override QM_EXCLUDES(mu_);

  struct Impl;

 private:
  explicit EwmhWindows(std::unique_ptr<Impl> impl);
  task::Mutex mu_;
  const std::unique_ptr<Impl> impl_ QM_PT_GUARDED_BY(mu_);
};

}  // namespace qm::remote
