#include "desktop/remote/windows.h"

#include "internal/jsonx/jsonx.h"

namespace qm::remote {

namespace {

jsonx::Json listJson(const std::vector<RemoteWindow>& list) {
  jsonx::Json arr = jsonx::Json::array();
  for (const auto& w : list) {
    arr.push_back({{"id", w.id}, {"title", w.title}, {"app", w.app}});
  }
  return arr;
}

std::string dumpCompact(const jsonx::Json& j) {
  return j.dump(-1, ' ', false, jsonx::Json::error_handler_t::replace);
}

}  // namespace

std::vector<RemoteWindow> ListableWindows(const std::vector<WindowInfo>& all, int64_t selfPid) {
  std::vector<RemoteWindow> out;
  for (const auto& w : all) {
    if (w.layer != 0 || (w.pid != 0 && w.pid == selfPid)) continue;
    if (w.w < kMinWindowWidth || w.h < kMinWindowHeight) continue;
    out.push_back({w.id, w.title.empty() ? w.app : w.title, w.app});
  }
  return out;
}

std::string EncodeWindowList(const std::vector<RemoteWindow>& list) { return dumpCompact(listJson(list)); }

std::vector<RemoteWindow> DecodeWindowList(std::string_view text) {
  std::vector<RemoteWindow> list;
  if (!jsonx::Unmarshal(text, list)) return {};
  return list;
}

std::vector<RemoteWindow> ListWindows(WindowSystem& ws, int64_t selfPid) {
  auto all = ws.Windows();
  if (!all) return {};
  return ListableWindows(*all, selfPid);
}

std::string WindowsMessage(const std::vector<RemoteWindow>& list) {
  jsonx::Json j = jsonx::Json::object();
  j["t"] = "windows";
  j["list"] = listJson(list);
  return dumpCompact(j);
}

}  // namespace qm::remote
