#include "desktop/remote/x11/platform_x11.h"

namespace qm::remote {

errors::Expected<std::unique_ptr<X11Platform>> X11Platform::Open(const std::string& display,
                                                                  const clock::Clock& clk, logger::Logf logf) {
  std::unique_ptr<X11Platform> p(new X11Platform(display, clk, std::move(logf)));
  auto input = XTestInput::Open(display);
  if (!input) return std::unexpected(input.error());
  p->input_ = std::move(*input);
  auto windows = EwmhWindows::Open(display);
  if (!windows) return std::unexpected(windows.error());
  p->windows_ = std::move(*windows);
  auto clip = XClipboard::Open(display);
  if (!clip) return std::unexpected(clip.error());
  p->clipboard_ = std::move(*clip);
  return p;
}

X11Platform::~X11Platform() = default;

void X11Platform::WatchLocal(const task::Context& done) {
  auto watch = LocalInputWatch::Open(display_, local_);
  if (!watch) {
    logf_("remote input: the local user's input is not watched: {}", watch.error());
    return;
  }
  (*watch)->Run(done);
}

}  // namespace qm::remote
