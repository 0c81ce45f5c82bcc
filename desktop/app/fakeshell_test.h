// A stand-in for the window and the desktop session in the app's tests:
// records what the app asks and holds a clipboard of its own.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/app/app.h"

namespace qm::desktop {

// Records what the app asks of the window and the session.
class FakeShell : public Shell {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> calls;
  std::vector<Screen> screens{{1440, 900, false, true}};
  bool fullscreen = false;
  std::string clip;
  std::string image;  // PNG
  std::uint64_t changes = 1;
  std::optional<std::vector<std::string>> types = std::vector<std::string>{"UTF8_STRING", "TARGETS"};
  bool takesImages = true;

  void rec(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  // Runs after each event (on the emitting thread).
  std::function<void()> onEmit;
  void Emit(const std::string& e, const Json& v) override {
    {
      std::lock_guard l(mu);
      events.emplace_back(e, v);
    }
    if (onEmit) onEmit();
  }
  bool OpenBrowser(const std::string& u) override {
    rec("browser " + u);
    return browserOpens;
  }
  bool browserOpens = true;
  // A copy made in the session: a new owner with a text or an image.
  void Copy(std::string text, std::string png = "") {
    std::lock_guard l(mu);
    clip = std::move(text);
    image = std::move(png);
    changes++;
  }
  void SetClipboard(const std::string& t) override { Copy(t); }
  std::string ClipboardText() override {
    std::lock_guard l(mu);
    return clip;
  }
  std::uint64_t ClipboardChangeCount() override {
    std::lock_guard l(mu);
    return changes;
  }
  std::string ClipboardImage() override {
    std::lock_guard l(mu);
    return image;
  }
  bool SetClipboardImage(const std::string& png) override {
    if (!takesImages) return false;
    Copy("", png);
    return true;
  }
  std::optional<std::vector<std::string>> ClipboardTypes() override {
    std::lock_guard l(mu);
    return types;
  }
  std::vector<Json> Events(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<Json> out;
    for (auto& [e, v] : events)
      if (e == name) out.push_back(v);
    return out;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  void Show() override { rec("show"); }
  void Minimise() override { rec("minimise"); }
  void Quit() override { rec("quit"); }
  void Focus() override { rec("focus"); }
  void SetMinSize(int w, int h) override { rec(fmt::format("min {}x{}", w, h)); }
  void SetSize(int w, int h) override { rec(fmt::format("size {}x{}", w, h)); }
  void Center() override { rec("center"); }
  void SetFullscreen(bool on) override { rec(fmt::format("fullscreen {}", on)); }
  bool FullscreenOrMaximised() override { return fullscreen; }
  std::vector<Screen> Screens() override { return screens; }
  std::vector<std::string> PickFiles(const std::string& title) override {
    rec("pick " + title);
    return {"/tmp/a.txt"};
  }
  void Reveal(const std::string& p) override { rec("reveal " + p); }
  void Notify(const std::string& t, const std::string& b) override { rec("notify " + t + " | " + b); }
  void NotifyFile(const std::string& t, const std::string& b, const std::string& p) override {
    rec("notify " + t + " | " + b + " | " + p);
  }
  errors::Expected<void> Relaunch() override {
    rec("relaunch");
    return {};
  }
  // The answers the password prompt gives, in turn; cancelled once none is left.
  std::deque<std::string> passwords;
  std::vector<std::string> prompts;
  std::optional<std::string> AskPassword(const std::string& title, const std::string& message) override {
    std::lock_guard l(mu);
    prompts.push_back(title + ": " + message);
    if (passwords.empty()) return std::nullopt;
    std::string p = passwords.front();
    passwords.pop_front();
    return p;
  }
};

}  // namespace qm::desktop
