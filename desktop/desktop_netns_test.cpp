// The desktop program and the tray against real services: two nodes join
// through the test coordination server, each in a namespace of its own; on
// a virtual display the window of alpha lists beta, a click on its switch
// goes through the bridge and takes alpha down, and the tray program, seen
// through a StatusNotifierWatcher of the test's own, shows alpha's state
// and devices and brings it up and takes it down again. Between the apps of
// one user's two sessions, a copy and a file go across; a node of another
// user is refused both.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/corvale-tray/menu.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "testing/coordserver/server.h"
#include "testing/netns/netns.h"
#include "testing/sniwatcher/watcher.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) { return files::ReadFile(path).value_or(std::nullopt).value_or(""); }

// The tray's icon folders left in a folder.
int trayIcons(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("corvale-tray-");
  return n;
}

// Each program of a node sees the node's run folder as /run/corvale.
std::vector<std::string> inNode(const files::TempDir& d, std::vector<std::string> args) {
  return netnstest::WithRunDir(d / "run", std::move(args));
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
  // Once the window's poll has seen the stopped service, and it is drawn.
  (function stopped() {
    const card = document.querySelector('[data-test="status-card"] h2');
    if (!card || card.textContent !== "Disconnected") return setTimeout(stopped, 200);
    requestAnimationFrame(() => requestAnimationFrame(() => say("stopped")));
  })();
})();
)";

TEST(DesktopNetnsTest, WindowListsThePeerAndItsSwitchDisconnectsTheTrayReconnects) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "sh", "mount", "Xvfb", "import", "dbus-daemon"}, .tun = true});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  files::TempDir a, b, x;
  netnstest::Lab lab("qmdesk");
  ASSERT_TRUE(lab.Star("out", {"a", "b"}, "10.97"));
  auto started = lab.Within("out", [] { return coordtest::Server::Start({.listen = "10.97.0.1:0", .hold = 2s}); });
  ASSERT_TRUE(started) << started.error().message();
  auto coord = std::move(*started);
  const std::string key = coord->AddAuthKey();

  for (auto [ns, d] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
    fs::create_directories(*d / "run");
    ASSERT_TRUE(lab.Start(ns, inNode(*d, {QM_CORVALE_BIN, "daemon", "--state-dir", *d / "state"})));
    ASSERT_TRUE(netnstest::Eventually([&] { return fs::exists(*d / "run/localapi.token"); }, 30s));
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
  ASSERT_TRUE(netnstest::Eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 10s));

  std::string log = x / "desktop.log";
  ASSERT_TRUE(lab.Start("a", inNode(a, {"sh", "-c", R"(exec env -u DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1 DISPLAY="$1" QUILLMERE_TEST_SCRIPT="$2" HOME="$3" "$0" >"$3/desktop.log" 2>&1)",
                                        QM_DESKTOP_BIN, disp, kPageScript, x.path()})));
  ASSERT_TRUE(netnstest::Eventually([&] { return readAll(log).find("test: \"listed\"") != std::string::npos; }, 60s)) << readAll(log);

  // One set of window controls, the page's: the window asks for no frame.
  if (fs::exists("/usr/bin/xprop")) {
    auto hints = lab.Exec("out", {"xprop", "-display", disp, "-name", "Quillmere", "_MOTIF_WM_HINTS"});
    ASSERT_TRUE(hints) << hints.error().message();
    EXPECT_NE(hints->find("= 0x2, 0x0, 0x0"), std::string::npos) << *hints;
  }

  std::string shots = QM_DESKTOP_ARTIFACTS;
  fs::create_directories(shots);
  std::string shot = shots + "/devices.png";
  EXPECT_TRUE(lab.Exec("out", {"import", "-display", disp, "-window", "root", shot})) << "screenshot";

  ASSERT_TRUE(netnstest::Eventually([&] { return readAll(log).find("test: \"clicked\"") != std::string::npos; }, 20s)) << readAll(log);
  EXPECT_TRUE(netnstest::Eventually(stateIs("Stopped"), 20s));
  ASSERT_TRUE(netnstest::Eventually([&] { return readAll(log).find("test: \"stopped\"") != std::string::npos; }, 20s)) << readAll(log);
  EXPECT_TRUE(lab.Exec("out", {"import", "-display", disp, "-window", "root", shots + "/stopped.png"}));

  // The tray program, on the display and a session bus of the test's own
  // whose StatusNotifierWatcher is the test: its menu shows the state and
  // the devices, and clicks on its entries take alpha up and down.
  std::string bus = "unix:path=" + (x / "bus");
  ASSERT_TRUE(lab.Start("out", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}));
  ASSERT_TRUE(netnstest::Eventually([&] { return fs::exists(x / "bus"); }, 10s));
  auto watcher = sniwatcher::Watcher::Start(bus);
  ASSERT_TRUE(watcher) << watcher.error().message();
  auto& w = **watcher;
  std::string trayLog = x / "tray.log";
  auto trayPid = lab.Start(
      "a", inNode(a, {"sh", "-c",
                      R"(exec env NO_AT_BRIDGE=1 DISPLAY="$1" DBUS_SESSION_BUS_ADDRESS="$2" XDG_RUNTIME_DIR="$3" HOME="$3" "$0" >"$3/tray.log" 2>&1)",
                      QM_TRAY_BIN, disp, bus, x.path()}));
  ASSERT_TRUE(trayPid);
  ASSERT_TRUE(netnstest::Eventually([&] { return !w.Items().empty(); }, 20s)) << readAll(trayLog);
  const std::string item = w.Items().front();
  std::vector<sniwatcher::MenuItem> menu;
  // Waits until the menu has an entry with this label (enabled or not, as
  // given), the tray having polled.
  auto menuShows = [&](const std::string& label, bool enabled) {
    return netnstest::Eventually(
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
  ASSERT_TRUE(netnstest::Eventually(stateIs("Running"), 30s));
  // Running with beta's path known: the device list names it.
  auto betaListed = [&] {
    const auto* devices = sniwatcher::Find(menu, "Network devices");
    return devices && devices->children.size() == 1 && devices->children[0].label.starts_with("beta  100.");
  };
  EXPECT_TRUE(netnstest::Eventually([&] { return menuShows("Connected", false) && betaListed(); }, 20s)) << readAll(trayLog);
  auto self = poll().snap.self;
  ASSERT_TRUE(self);
  EXPECT_TRUE(sniwatcher::Find(menu, "This device: alpha (" + self->ipv4 + ")"));
  EXPECT_EQ(w.Property(item, "Title").value_or(""), "Quillmere: Connected (" + self->ipv4 + ")");

  // Routing changed from the command line while the menu is open, then a
  // click on another routing item: both changes stay, and the menu shows
  // the new state.
  auto routing = [&] {
    nlohmann::json r;
    (*inA)->Run([&] { (void)tray::Call(ep, "GET", "/localapi/v0/routing", std::nullopt, &r); });
    return r;
  };
  ASSERT_TRUE(menuShows("Run as exit node", true)) << readAll(trayLog);
  const auto shownBefore = sniwatcher::Find(menu, "Run as exit node")->id;
  auto set = lab.Exec("a", inNode(a, {QM_CORVALE_BIN, "set", "--advertise-routes=10.44.0.0/24", "--exit-node-strict"}));
  ASSERT_TRUE(set) << set.error().message();
  // The tray rebuilds its menu for the new routing, and the entries of the
  // old one go with it: the click goes to the new one.
  ASSERT_TRUE(netnstest::Eventually(
      [&] {
        auto m = w.Menu(item);
        if (!m) return false;
        menu = *m;
        const auto* e = sniwatcher::Find(menu, "Run as exit node");
        return e && e->id != shownBefore;
      },
      20s))
      << readAll(trayLog);
  ASSERT_TRUE(click("Run as exit node"));
  EXPECT_TRUE(netnstest::Eventually([&] { return routing().value("advertiseExitNode", false); }, 20s)) << routing();
  auto after = routing();
  EXPECT_EQ(after["advertiseRoutes"], nlohmann::json::array({"10.44.0.0/24"})) << after;
  EXPECT_EQ(after.value("exitNodeStrict", false), true) << after;
  EXPECT_TRUE(netnstest::Eventually([&] {
    auto m = w.Menu(item);
    const auto* e = m ? sniwatcher::Find(*m, "Run as exit node") : nullptr;
    if (e && e->toggleState == 1) menu = *m;
    return e && e->toggleState == 1;
  }, 20s)) << readAll(trayLog);

  ASSERT_TRUE(click("Disconnect"));
  EXPECT_TRUE(netnstest::Eventually(stateIs("Stopped"), 20s));
  EXPECT_TRUE(menuShows("Connect", true)) << readAll(trayLog);
  // "Exit" closes the tray and leaves the service alone.
  ASSERT_TRUE(click("Exit"));
  EXPECT_TRUE(netnstest::Eventually([&] { return !lab.Running(*trayPid); }, 10s));
  EXPECT_TRUE(stateIs("Stopped")());
  EXPECT_EQ(readAll(trayLog).find("corvale-tray:"), std::string::npos) << readAll(trayLog);
  // Its icons went with it.
  EXPECT_EQ(trayIcons(x.path()), 0) << readAll(trayLog);
  watcher->reset();

  // On a session bus where no panel watches for status items the tray says
  // so once, and keeps running.
  std::string bare = "unix:path=" + (x / "bare-bus");
  ASSERT_TRUE(lab.Start("out", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bare}));
  ASSERT_TRUE(netnstest::Eventually([&] { return fs::exists(x / "bare-bus"); }, 10s));
  std::string bareLog = x / "tray-bare.log";
  ASSERT_TRUE(lab.Start(
      "a", inNode(a, {"sh", "-c",
                      R"(exec env -u XDG_RUNTIME_DIR NO_AT_BRIDGE=1 DISPLAY="$1" DBUS_SESSION_BUS_ADDRESS="$2" HOME="$3" "$0" >"$3/tray-bare.log" 2>&1)",
                      QM_TRAY_BIN, disp, bare, x.path()})));
  EXPECT_TRUE(netnstest::Eventually(
      [&] { return readAll(bareLog).find("corvale-tray: no status-notifier host in this session shows the tray icon\n") !=
                   std::string::npos; },
      20s))
      << readAll(bareLog);
}

// The sender's page: once beta is online in its window's state it says so;
// once the test's copy is on the clipboard (beta takes files by then), it
// sends a file to beta through the bridge and reports how that ended.
constexpr const char* kSenderScript = R"(
(function () {
  const say = (m) => window.webkit.messageHandlers.test.postMessage(m);
  QM.on("drop:progress", (p) => { if (p.state !== "sending") say("drop " + p.state + (p.error ? ": " + p.error : "")); });
  const retry = (fn) => () => setTimeout(fn, 300);
  function send(ip) {
    QM.App.ClipboardText().then((t) => {
      if (t !== "hello from alpha") return retry(() => send(ip))();
      QM.App.SendFiles(ip, [FILE]).catch((e) => say("send failed: " + e.message));
    }, retry(() => send(ip)));
  }
  (function wait() {
    QM.App.State().then((st) => {
      const peer = st.snap && (st.snap.peers || []).find((p) => p.name === "beta" && p.online);
      if (!peer) return retry(wait)();
      say("peer " + peer.ipv4);
      send(peer.ipv4);
    }, retry(wait));
  })();
})();
)";

// The receiver's page says when alpha is online in its window's state, and
// reports each received file.
constexpr const char* kReceiverScript = R"(
(function () {
  const say = (m) => window.webkit.messageHandlers.test.postMessage(m);
  QM.on("drop:received", (r) => say("received " + r.name + " from " + r.from + " " + r.size));
  (function wait() {
    QM.App.State().then((st) => {
      if (!(st.snap && (st.snap.peers || []).some((p) => p.name === "alpha" && p.online))) return setTimeout(wait, 300);
      say("knows alpha");
    }, () => setTimeout(wait, 300));
  })();
})();
)";

// An X display nobody uses.
int freeDisplay(int from) {
  for (int n = from;; n++)
    if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      return n;
}

TEST(DesktopNetnsTest, ClipboardAndFilesGoBetweenOneUsersSessionsOnly) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "sh", "mount", "Xvfb", "xclip", "curl", "ss", "import"}, .tun = true});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  files::TempDir a, b, c, x, homeA, homeB;
  netnstest::Lab lab("qmclip");
  ASSERT_TRUE(lab.Star("out", {"a", "b", "c"}, "10.98"));
  auto started = lab.Within("out", [] { return coordtest::Server::Start({.listen = "10.98.0.1:0", .hold = 2s}); });
  ASSERT_TRUE(started) << started.error().message();
  auto coord = std::move(*started);
  const std::string amy = coord->AddAuthKey({}, false, "amy@example.com");
  const std::string bob = coord->AddAuthKey({}, false, "bob@example.com");

  // alpha and beta are amy's, each with her app in a session of its own (the
  // services leave copies and files to the app); gamma is bob's.
  struct Node {
    const char* ns;
    files::TempDir* dir;
    const char* name;
    const std::string* key;
    bool app;
  } nodes[] = {{"a", &a, "alpha", &amy, true}, {"b", &b, "beta", &amy, true}, {"c", &c, "gamma", &bob, false}};
  for (auto& n : nodes) {
    fs::create_directories(*n.dir / "run");
    std::vector<std::string> args = {QM_CORVALE_BIN, "daemon", "--state-dir", *n.dir / "state"};
    if (n.app) args.push_back("--app-receives");
    ASSERT_TRUE(lab.Start(n.ns, inNode(*n.dir, args)));
  }
  for (auto& n : nodes) ASSERT_TRUE(netnstest::Eventually([&] { return fs::exists(*n.dir / "run/localapi.token"); }, 30s));

  // Two sessions: a display and an app each.
  int da = freeDisplay(500 + ::getpid() % 300), db = freeDisplay(da + 1);
  std::string dispA = ":" + std::to_string(da), dispB = ":" + std::to_string(db);
  for (auto& d : {dispA, dispB})
    ASSERT_TRUE(lab.Start("out", {"Xvfb", d, "-screen", "0", "480x700x24", "-nolisten", "tcp"}));
  ASSERT_TRUE(netnstest::Eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(da)) &&
                                   fs::exists("/tmp/.X11-unix/X" + std::to_string(db)); }, 10s));
  std::string report = x / "report.txt";
  std::ofstream(report) << "quarterly numbers\n";
  std::string sender = kSenderScript;
  sender.replace(sender.find("FILE"), 4, nlohmann::json(report).dump());
  auto startApp = [&](const char* ns, const files::TempDir& node, const std::string& disp, const std::string& script,
                      const files::TempDir& home) {
    return lab.Start(ns, inNode(node, {"sh", "-c",
                                       R"(exec env -u DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1 DISPLAY="$1" QUILLMERE_TEST_SCRIPT="$2" HOME="$3" "$0" >"$3/desktop.log" 2>&1)",
                                       QM_DESKTOP_BIN, disp, script, home.path()}));
  };
  ASSERT_TRUE(startApp("b", b, dispB, kReceiverScript, homeB));
  ASSERT_TRUE(startApp("a", a, dispA, sender, homeA));
  std::string logA = homeA / "desktop.log", logB = homeB / "desktop.log";

  // The windows open while the nodes join, all at once.
  std::vector<std::future<errors::Expected<std::string>>> ups;
  for (auto& n : nodes) {
    ups.push_back(std::async(std::launch::async, [&lab, &coord, &n] {
      return lab.Exec(n.ns, inNode(*n.dir, {QM_CORVALE_BIN, "up", "--auth-key", *n.key, "--server", coord->URL(),
                                            "--hostname", n.name}));
    }));
  }
  for (auto& u : ups) {
    auto o = u.get();
    ASSERT_TRUE(o && o->starts_with("Connected as")) << (o ? *o : o.error().message());
  }

  // beta's app holds the peer port on beta's mesh address, not its service,
  // and knows alpha.
  std::string listening;
  ASSERT_TRUE(netnstest::Eventually([&] {
    auto o = lab.Exec("b", {"ss", "-Hltnp", "sport = :41115"});
    listening = o ? *o : "";
    return listening.find("\"desktop\"") != std::string::npos;
  }, 30s)) << listening << readAll(logB);
  ASSERT_TRUE(netnstest::Eventually([&] { return readAll(logB).find("test: \"knows alpha\"") != std::string::npos; }, 30s))
      << readAll(logB);

  // alpha's window knows beta: its page sends the file.
  std::string betaIP;
  ASSERT_TRUE(netnstest::Eventually([&] {
    auto log = readAll(logA);
    auto at = log.find("test: \"peer ");
    if (at == std::string::npos) return false;
    betaIP = log.substr(at + 12, log.find('"', at + 12) - at - 12);
    return true;
  }, 30s)) << readAll(logA);

  // A copy in alpha's session shows up in beta's.
  ASSERT_TRUE(lab.Start("out", {"sh", "-c", R"(printf %s "$1" | DISPLAY="$0" exec xclip -quiet -selection clipboard -i)",
                                dispA, "hello from alpha"}));
  std::string pasted;
  EXPECT_TRUE(netnstest::Eventually([&] {
    auto o = lab.Exec("out", {"env", "DISPLAY=" + dispB, "xclip", "-selection", "clipboard", "-o"});
    pasted = o ? *o : "";
    return pasted == "hello from alpha";
  }, 15s)) << pasted << readAll(logA) << readAll(logB);

  // The file lands in beta's Downloads, and beta's page hears of it.
  EXPECT_TRUE(netnstest::Eventually([&] { return readAll(logA).find("test: \"drop done\"") != std::string::npos; }, 20s))
      << readAll(logA);
  EXPECT_TRUE(netnstest::Eventually([&] {
    return readAll(logB).find("test: \"received report.txt from alpha 18\"") != std::string::npos;
  }, 10s)) << readAll(logB);
  EXPECT_EQ(readAll(homeB / "Downloads/report.txt"), "quarterly numbers\n");
  std::string shots = QM_DESKTOP_ARTIFACTS;
  fs::create_directories(shots);
  EXPECT_TRUE(lab.Exec("out", {"import", "-display", dispB, "-window", "root", shots + "/drop-received.png"}));

  // gamma is bob's: beta takes neither its files nor its copies.
  ASSERT_FALSE(betaIP.empty());
  std::string base = "http://" + betaIP + ":41115";
  auto dropped = lab.Exec("c", {"curl", "-s", "-m", "10", "-w", " %{http_code}", "-H", "X-Drop-Name: x.txt",
                                "--data-binary", "payload", base + "/drop/v0"});
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(*dropped, "only your own devices can send files to this computer\n 403");
  auto copied = lab.Exec("c", {"curl", "-s", "-m", "10", "-w", " %{http_code}", "-H", "Content-Type: application/json",
                               "--data-binary", R"({"text": "from bob", "at": 1})", base + "/clip/v0"});
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, "only your own machines share a clipboard\n 403");
  EXPECT_FALSE(fs::exists(homeB / "Downloads/x.txt"));
}

}  // namespace
}  // namespace qm::desktop
