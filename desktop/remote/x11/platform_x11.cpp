#include "desktop/remote/x11/platform_x11.h"

namespace qm::remote {

errors::Expected<std::unique_ptr<X11Platform>> X11Platform::Open(const std::string& display,
                                                                  const clock::Clock& clk, logger::Logf logf) {
  std::unique_ptr<X11Platform> p(new X11Platform(clk));
  auto input = XTestInput::Open(display);
  if (!input) return std::unexpected(input.error());
  p->input_ = std::move(*input);
  auto windows = EwmhWindows::Open(display);
  if (!windows) return std::unexpected(windows.error());
  p->windows_ = std::move(*windows);
  auto clip = XClipboard::Open(display);
  if (!clip) return std::unexpected(clip.error());
  p->clipboard_ = std::move(*clip);
  auto watch = LocalInputWatch::Open(display, p->local_);
  if (!watch) {
    logf("remote input: the local user's input is not watched: {}", watch.error());
  } else {
    p->watch_ = std::move(*watch);
    LocalInputWatch* w = p->watch_.get();
    p->tasks_.Go([w](const task::Context& ctx) { w->Run(ctx); });
  }
  return p;
}

X11Platform::~X11Platform() { tasks_.Stop(); }

}  // namespace qm::remote
