// The X CLIPBOARD selection as the session clipboard's system clipboard: its
// own X connection (XCB) and a thread that owns the selection for the text
// set here (answering TARGETS, UTF8_STRING, STRING and TEXT) and reads the
// text of other owners (also in increments).
#pragma once

#include <memory>
#include <string>

#include "desktop/remote/gating.h"

namespace qm::remote {

class XClipboard final : public Clipboard {
 public:
  // Opens the display ("" for $DISPLAY) and starts the selection thread.
  static errors::Expected<std::unique_ptr<XClipboard>> Open(const std::string& display);
  ~XClipboard() override;  // stops the thread; the selection goes with it
  XClipboard(const XClipboard&) = delete;
  XClipboard& operator=(const XClipboard&) = delete;

  // The clipboard's text; empty when nobody owns the selection. Fails when the
  // owner does not answer within 2 s or offers no text, and for text over
  // 1 MiB.
  errors::Expected<std::string> Text() override;
  // Takes the selection with this text.
  errors::Expected<void> SetText(const std::string& text) override;

  struct Impl;

 private:
  explicit XClipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::remote
