// The window list a viewer asks for with "windows", and what qualifies for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/remote/platform.h"
#include "internal/jsonx/field.h"

namespace qm::remote {

// Smaller windows (palettes, strips, tool tips) are not listed.
inline constexpr int32_t kMinWindowWidth = 80;
inline constexpr int32_t kMinWindowHeight = 40;

struct RemoteWindow {
  uint64_t id = 0;
  std::string title;  // the application's name when the window has no title
  std::string app;
  bool operator==(const RemoteWindow&) const = default;

  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("id", &RemoteWindow::id), jsonx::Field("title", &RemoteWindow::title),
                           jsonx::Field("app", &RemoteWindow::app));
  }
};

// Keeps normal windows (layer 0) of other processes that are at least 80 x 40
// points, in the window system's order.
std::vector<RemoteWindow> ListableWindows(const std::vector<WindowInfo>& all, int64_t selfPid);

// The list as the native layer hands it over: a JSON array of {"id", "title",
// "app"}; a text that does not decode gives an empty list.
std::string EncodeWindowList(const std::vector<RemoteWindow>& list);
std::vector<RemoteWindow> DecodeWindowList(std::string_view text);

// {"t":"windows","list":[...]}; a failed listing answers an empty list.
std::vector<RemoteWindow> ListWindows(WindowSystem& ws, int64_t selfPid);
std::string WindowsMessage(const std::vector<RemoteWindow>& list);

}  // namespace qm::remote
