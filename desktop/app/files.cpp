// The files and clipboard operations: the shared clipboard's switches, the
// session's clipboard, files sent to and received from the user's other
// machines, and waking another machine.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "desktop/app/app.h"
#include "desktop/app/drops.h"
#include "desktop/app/snapshot.h"

namespace qm::desktop {

namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

void App::fileOperations(bridge::Table& t) {
  // The shared clipboard's switches in remote.json.
  for (auto [op, key] : {std::pair{"SetSharedClipboard", "clipboardOff"}, {"SetClipboardSend", "clipboardNoSend"},
                         {"SetClipboardReceive", "clipboardNoReceive"}}) {
    t.Add(op, [key](App& a, const Json& args) {
      bool on = bridge::Arg<bool>(args, 0);
      return a.updateSettings([&](Json& s) { s[key] = !on; });
    });
  }
  t.Add("Copy", bridge::Bind([](App& a, std::string text) { a.shell_.SetClipboard(text); }));
  t.Add("ClipboardText", bridge::Bind([](App& a) { return Json(a.shell_.ClipboardText()); }));

  t.Add("PickFiles", bridge::Bind([](App& a, std::string device) {
          return Json(a.shell_.PickFiles("Send files to " + device));
        }));
  t.Add("SendFiles", bridge::Bind([](App& a, std::string ip, std::vector<std::string> paths) {
          return a.drops_->Send(ip, paths);
        }));
  t.Add("CancelSend", bridge::Bind([](App& a, std::string ip) { a.drops_->Cancel(ip); }));
  // Shows a received file: only one directly in Downloads.
  t.Add("ShowFile", bridge::Bind([](App& a, std::string path) {
          fs::path p = fs::path(path).lexically_normal();
          fs::path dl = fs::path(a.opts_.downloadsDir).lexically_normal();
          if (!a.opts_.downloadsDir.empty() && p.has_filename() &&
              lower(p.parent_path().string()) == lower(dl.string()))
            a.shell_.Reveal(p.string());
        }));

  // The machines that passed the wake on.
  t.Add("Wake", bridge::Bind([](App& a, std::string machine) -> errors::Expected<Json> {
          auto r = a.opts_.api.Call(&daemon::LocalClient::Wake, machine);
          if (!r) {
            if (r.error().message().starts_with("404"))
              return errors::Fail("update Quillmere on this computer to do this");
            return std::unexpected(r.error());
          }
          Json doc = Json::parse(r->text, nullptr, false);
          Json names = Json::array();
          if (doc.is_object() && doc.contains("via") && doc["via"].is_array())
            for (const auto& v : doc["via"]) names.push_back(str(v, "machine"));
          return names;
        }));
  t.Add("BootEntries", bridge::Bind([](App&) { return Json::array(); }));
  t.Add("Restart", bridge::Bind([](App&) -> errors::Expected<void> {
          return errors::Fail("restart this computer from its own menu");
        }));
}

}  // namespace qm::desktop
