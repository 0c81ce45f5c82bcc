// The screen capture of this machine as the remote host uses it: the X11
// native layer on the process's slot table, with sources that dial the
// host's capture websocket.
//
//   capture::MachineCapture mc;                      // one per process
//   nativeCapture = [&](url, quit) { return mc.Primary(url, quit); };
//   makeHelpers   = [&] { return mc.NewHelpers(logf); };   // one per session
#pragma once

#include <memory>
#include <string>

#include "desktop/capture/helpers.h"
#include "desktop/capture/source.h"
#include "desktop/capture/x11.h"

namespace qm::capture {

class MachineCapture {
 public:
  // display: the X display name ("" for $DISPLAY).
  explicit MachineCapture(std::string display = "");

  // Stream 0: the main display with its sound, until quit ends, the host
  // closes or the capture stops.
  errors::Expected<void> Primary(const std::string& url, const task::Context& quit);
  // The monitor helpers of one session, captured in this process.
  std::unique_ptr<Helpers> NewHelpers(logger::Logf logf);
  // The X11 layer underneath (its displays).
  Native& NativeLayer() { return native_; }

 private:
  X11Native native_;
  Capturer cap_;
};

}  // namespace qm::capture
