// The desktop program and the tray against real services: two nodes join
// through the test coordination server, each in a namespace of its own; on
// a virtual display the window of alpha lists beta, a click on its switch
// goes through the bridge and takes alpha down, and the tray program, seen
// through a StatusNotifierWatcher of the test's own, shows alpha's state
// and devices and brings it up and takes it down again.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/corvale-tray/menu.h"
#include "internal/files/tempdir.h"
#include "testing/coordserver/server.h"
#include "testing/netns/netns.h"
#include "testing/sniwatcher/watcher.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <class F>
bool waitFor(F ok, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

// The page waits for beta in the device list, says so, gives the test two
// seconds for a screenshot, then clicks the connection switch.
constexpr const char* kPageScript = R"(
(function wait() {
  const say = (m) => window.webkit.messageHandlers.test.postMessage(m);
  const sw = document.querySelector('button.switch[aria-label="Disconnect"]');
  if (!sw || !document.body.innerText.includes("beta")) return setTimeout(wait, 200);
  // Two frames later the list is on the screen.
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => say("listed"), 300)));
  setTimeout(() => { sw.click(); say("clicked"); }, 2500);
})();
)";

TEST(DesktopNetnsTest, WindowListsThePeerAndItsSwitchDisconnectsTheTrayReconnects) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "sh", "mount", "Xvfb", "import", "dbus-daemon"}, .tun = true});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  files::TempDir a, b, x;
  netnstest::Lab lab("qmdesk");
  for (const char* ns : {"out", "a", "b"}) ASSERT_TRUE(lab.Add(ns));
  ASSERT_TRUE(lab.Link("out", "oa", "a", "eth0", "10.97.1.1/24", "10.97.1.2/24"));
  ASSERT_TRUE(lab.Link("out", "ob", "b", "eth0", "10.97.2.1/24", "10.97.2.2/24"));
  ASSERT_TRUE(lab.IP("out", {"addr", "add", "10.97.0.1/32", "dev", "lo"}));
  ASSERT_TRUE(lab.Exec("out", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  ASSERT_TRUE(lab.IP("a", {"route", "add", "default", "via", "10.97.1.1"}));
  ASSERT_TRUE(lab.IP("b", {"route", "add", "default", "via", "10.97.2.1"}));

  auto out = lab.Enter("out");
  ASSERT_TRUE(out);
  std::unique_ptr<coordtest::Server> coord;
  (*out)->Run([&] {
    auto s = coordtest::Server::Start({.listen = "10.97.0.1:0", .hold = 2s});
    if (s) coord = std::move(*s);
  });
  ASSERT_TRUE(coord);
  const std::string key = coord->AddAuthKey();

  // Each program of a node sees the node's run folder as /run/corvale.
  auto inNode = [](const files::TempDir& d, std::vector<std::string> args) {
    std::vector<std::string> argv = {"sh", "-c", R"(mkdir -p /run/corvale && mount --bind "$0" /run/corvale && exec "$@")",
                                     d / "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  for (auto [ns, d] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
    fs::create_directories(*d / "run");
    ASSERT_TRUE(lab.Start(ns, inNode(*d, {QM_CORVALE_BIN, "daemon", "--state-dir", *d / "state"})));
    ASSERT_TRUE(waitFor([&] { return fs::exists(*d / "run/localapi.token"); }, 30s));
  }
  for (auto [ns, d, name] : {std::tuple{"a", &a, "alpha"}, std::tuple{"b", &b, "beta"}}) {
    auto o = lab.Exec(ns, inNode(*d, {QM_CORVALE_BIN, "up", "--auth-key", key, "--server", coord->URL(),
                                      "--hostname", name}));
    ASSERT_TRUE(o && o->starts_with("Connected as")) << (o ? *o : o.error().message());
  }

  // The tray's view of alpha, from inside alpha's namespace.
  auto inA = lab.Enter("a");
  ASSERT_TRUE(inA);
  tray::Endpoint ep;
  ep.tokenPath = a / "run/localapi.token";
  auto poll = [&] {
    tray::View v;
    (*inA)->Run([&] { v = tray::Poll(ep); });
    return v;
  };
  auto stateIs = [&](std::string_view want) {
    return [&, want] {
      auto v = poll();
      return !v.err && v.snap.backendState == want;
    };
  };

  // A display of its own.
  int display = 100 + ::getpid() % 400;
  std::string disp = ":" + std::to_string(display);
  ASSERT_TRUE(lab.Start("out", {"Xvfb", disp, "-screen", "0", "800x700x24", "-nolisten", "tcp"}));
  ASSERT_TRUE(waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 10s));

  std::string log = x / "desktop.log";
  ASSERT_TRUE(lab.Start("a", inNode(a, {"sh", "-c", R"(exec env -u DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1 DISPLAY="$1" QUILLMERE_TEST_SCRIPT="$2" HOME="$3" "$0" >"$3/desktop.log" 2>&1)",
                                        QM_DESKTOP_BIN, disp, kPageScript, x.path()})));
  ASSERT_TRUE(waitFor([&] { return readAll(log).find("test: \"listed\"") != std::string::npos; }, 60s)) << readAll(log);

  std::string shots = QM_DESKTOP_ARTIFACTS;
  fs::create_directories(shots);
  std::string shot = shots + "/devices.png";
  EXPECT_TRUE(lab.Exec("out", {"import", "-display", disp, "-window", "root", shot})) << "screenshot";

  ASSERT_TRUE(waitFor([&] { return readAll(log).find("test: \"clicked\"") != std::string::npos; }, 20s)) << readAll(log);
  EXPECT_TRUE(waitFor(stateIs("Stopped"), 20s));
  std::this_thread::sleep_for(2s);  // one poll of the window's
  EXPECT_TRUE(lab.Exec("out", {"import", "-display", disp, "-window", "root", shots + "/stopped.png"}));

  // The tray program, on the display and a session bus of the test's own
  // whose StatusNotifierWatcher is the test: its menu shows the state and
  // the devices, and clicks on its entries take alpha up and down.
  std::string bus = "unix:path=" + (x / "bus");
  ASSERT_TRUE(lab.Start("out", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}));
  ASSERT_TRUE(waitFor([&] { return fs::exists(x / "bus"); }, 10s));
  auto watcher = sniwatcher::Watcher::Start(bus);
  ASSERT_TRUE(watcher) << watcher.error().message();
  auto& w = **watcher;
  std::string trayLog = x / "tray.log";
  auto trayPid = lab.Start(
      "a", inNode(a, {"sh", "-c",
                      R"(exec env NO_AT_BRIDGE=1 DISPLAY="$1" DBUS_SESSION_BUS_ADDRESS="$2" XDG_RUNTIME_DIR="$3" HOME="$3" "$0" >"$3/tray.log" 2>&1)",
                      QM_TRAY_BIN, disp, bus, x.path()}));
  ASSERT_TRUE(trayPid);
  ASSERT_TRUE(waitFor([&] { return !w.Items().empty(); }, 20s)) << readAll(trayLog);
  const std::string item = w.Items().front();
  std::vector<sniwatcher::MenuItem> menu;
  // Waits until the menu has an entry with this label (enabled or not, as
  // given), the tray having polled.
  auto menuShows = [&](const std::string& label, bool enabled) {
    return waitFor(
        [&] {
          auto m = w.Menu(item);
          if (!m) return false;
          menu = *m;
          const auto* e = sniwatcher::Find(menu, label);
          return e && e->enabled == enabled;
        },
        20s);
  };
  auto click = [&](const std::string& label) {
    const auto* e = sniwatcher::Find(menu, label);
    if (!e) return false;
    auto r = w.Click(item, e->id);
    EXPECT_TRUE(r) << r.error().message();
    return r.has_value();
  };
  ASSERT_TRUE(menuShows("Disconnected", false)) << readAll(trayLog);
  EXPECT_FALSE(sniwatcher::Find(menu, "Network devices"));
  ASSERT_TRUE(click("Connect"));
  ASSERT_TRUE(waitFor(stateIs("Running"), 30s));
  // Running with beta's path known: the device list names it.
  auto betaListed = [&] {
    const auto* devices = sniwatcher::Find(menu, "Network devices");
    return devices && devices->children.size() == 1 && devices->children[0].label.starts_with("beta  100.");
  };
  EXPECT_TRUE(waitFor([&] { return menuShows("Connected", false) && betaListed(); }, 20s)) << readAll(trayLog);
  auto self = poll().snap.self;
  ASSERT_TRUE(self);
  EXPECT_TRUE(sniwatcher::Find(menu, "This device: alpha (" + self->ipv4 + ")"));
  EXPECT_EQ(w.Property(item, "Title").value_or(""), "Quillmere: Connected (" + self->ipv4 + ")");
  ASSERT_TRUE(click("Disconnect"));
  EXPECT_TRUE(waitFor(stateIs("Stopped"), 20s));
  EXPECT_TRUE(menuShows("Connect", true)) << readAll(trayLog);
  // "Exit" closes the tray and leaves the service alone.
  ASSERT_TRUE(click("Exit"));
  EXPECT_TRUE(waitFor([&] { return !lab.Running(*trayPid); }, 10s));
  EXPECT_TRUE(stateIs("Stopped")());
  EXPECT_EQ(readAll(trayLog).find("corvale-tray:"), std::string::npos) << readAll(trayLog);
  watcher->reset();
  (*out)->Run([&] { coord.reset(); });
}

}  // namespace
}  // namespace qm::desktop
