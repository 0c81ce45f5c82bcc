// The remote screen end to end: two nodes join through the test
// coordination server, each in a namespace of its own. Alpha's desktop
// program runs on a virtual X screen with two monitors showing known
// colours; a viewer on beta, a device alpha remembers, connects over the
// mesh to alpha's port 41115 with TLS (the machine certificate from the
// coordination server), is accepted without asking, asks for every monitor
// and finds each monitor's colour in the H.264 stream it decodes; its click
// and typed text reach an X client on alpha's screen, until the network
// makes the session view only.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/corvale-tray/call.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "internal/netio/websocket.h"
#include "testing/coordserver/features.h"
#include "testing/coordserver/server.h"
#include "testing/h264/decoder.h"
#include "testing/h264/xscreen.h"
#include "testing/netns/netns.h"
#include "desktop/remote/x11/xvfb_test.h"
#include "internal/task/mutex.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string readAll(const std::string& path) { return files::ReadFile(path).value_or(std::nullopt).value_or(""); }

task::Context within(std::chrono::milliseconds d) { return task::WithTimeout(task::Context(), d).ctx; }

// What the viewer saw of one stream.
struct StreamSeen {
  std::unique_ptr<h264test::Decoder> dec;  // made at the stream's first key frame
  std::optional<h264test::Picture> last;
  std::optional<Json> rect;
};

TEST(RemoteNetnsTest, ViewerOnBetaSeesAndControlsAlpha) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "sh", "mount", "Xvfb", "openssl"}, .tun = true});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (auto why = h264test::VirtualScreen::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  files::TempDir a, b, x;
  netnstest::Lab lab("qmrem");
  ASSERT_TRUE(lab.Star("out", {"a", "b"}, "10.98"));
  auto started = lab.Within("out", [] { return coordtest::Server::Start({.listen = "10.98.0.1:0", .hold = 2s}); });
  ASSERT_TRUE(started) << started.error().message();
  auto coord = std::move(*started);
  coord->SetFeatures({"remote-desktop"});
  const std::string key = coord->AddAuthKey();
  std::string caFile = x / "ca.pem";
  std::ofstream(caFile) << coord->Feature().CACertPEM();

  // The service hands the machine certificate's key to the desktop program
  // beside it: both run from copies in one folder.
  fs::create_directories(x / "bin");
  const std::string corvale = x / "bin/corvale", desktop = x / "bin/desktop";
  fs::copy_file(QM_CORVALE_BIN, corvale);
  fs::copy_file(QM_DESKTOP_BIN, desktop);

  auto inNode = [](const files::TempDir& d, std::vector<std::string> args) {
    return netnstest::WithRunDir(d / "run", std::move(args));
  };
  for (auto [ns, d] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
    fs::create_directories(*d / "run");
    ASSERT_TRUE(lab.Start(ns, inNode(*d, {corvale, "daemon", "--state-dir", *d / "state"})));
    ASSERT_TRUE(netnstest::Eventually([&] { return fs::exists(*d / "run/localapi.token"); }, 30s));
  }
  for (auto [ns, d, name] : {std::tuple{"a", &a, "alpha"}, std::tuple{"b", &b, "beta"}}) {
    auto o = lab.Exec(ns, inNode(*d, {corvale, "up", "--auth-key", key, "--server", coord->URL(),
                                      "--hostname", name}));
    ASSERT_TRUE(o && o->starts_with("Connected as")) << (o ? *o : o.error().message());
  }

  // Alpha's view of the network: its own address and beta's name.
  auto inA = lab.Enter("a");
  ASSERT_TRUE(inA);
  std::string alphaIP, alphaName, betaFQDN;
  ASSERT_TRUE(netnstest::Eventually(
      [&] {
        Json doc;
        tray::Endpoint ep;
        ep.tokenPath = a / "run/localapi.token";
        errors::Expected<void> r;
        (*inA)->Run([&] { r = tray::Call(ep, "GET", "/localapi/v0/status", std::nullopt, &doc); });
        if (!r || !doc.contains("self") || !doc.contains("peers")) return false;
        alphaIP = doc["self"].value("ipv4", "");
        alphaName = doc["self"].value("fqdn", "");
        for (const auto& p : doc["peers"])
          if (p.value("name", "") == "beta" && p.value("online", false)) betaFQDN = p.value("fqdn", "");
        return !alphaIP.empty() && !betaFQDN.empty();
      },
      30s));
  while (alphaName.ends_with('.')) alphaName.pop_back();

  // Beta is a remembered device of alpha's user.
  fs::create_directories(x / ".config/Quillmere");
  std::ofstream(x / ".config/Quillmere/remote.json") << Json{{"allowed", {betaFQDN}}}.dump();

  // Two monitors side by side, red and blue.
  const std::vector<h264test::Area> monitors = {{0, 0, 1280, 720}, {1280, 0, 1280, 720}};
  auto screen = h264test::VirtualScreen::Start(2560, 720, monitors);
  ASSERT_TRUE(screen) << screen.error().message();
  (*screen)->Fill(monitors[0], 0xd02020);
  (*screen)->Fill(monitors[1], 0x2020d0);

  std::string log = x / "desktop.log";
  ASSERT_TRUE(lab.Start("a", inNode(a, {"sh", "-c",
                                        R"(exec env -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME NO_AT_BRIDGE=1 DISPLAY="$1" HOME="$2" "$0" >"$2/desktop.log" 2>&1)",
                                        desktop, (*screen)->Name(), x.path()})));

  auto inB = lab.Enter("b");
  ASSERT_TRUE(inB);
  const std::string peerAddr = alphaIP + ":41115";
  // TLS on the peer port with the certificate from the coordination server.
  ASSERT_TRUE(netnstest::Eventually(
      [&] {
        auto o = lab.Exec("b", {"sh", "-c",
                                "echo | openssl s_client -connect \"$0\" -servername \"$1\" -CAfile \"$2\" "
                                "-verify_return_error 2>&1",
                                peerAddr, alphaName, caFile});
        return o && o->find("Verify return code: 0 (ok)") != std::string::npos;
      },
      60s))
      << readAll(log);

  // A picture shows the colour of the monitor the rectangle names.
  auto colourOf = [](const Json& rect) {
    return rect.value("x", -1) == 0 ? std::array<std::uint8_t, 3>{0xd0, 0x20, 0x20}
                                    : std::array<std::uint8_t, 3>{0x20, 0x20, 0xd0};
  };
  // The app's own window (400 x 640) sits at the main monitor's top left:
  // the colour is read right of it.
  auto meanOf = [](const h264test::Picture& p) {
    return p.Mean(p.width * 3 / 4, p.height / 3, p.width / 5, p.height / 3);
  };
  auto shows = [&](const h264test::Picture& p, const Json& rect) { return h264test::Near(meanOf(p), colourOf(rect), 24); };
  std::map<int, StreamSeen> streams;
  std::optional<Json> accepted, view;
  std::string failure, trace;  // what the viewer got, for a failure's report
  std::unique_ptr<netio::WebSocket> viewer;
  (*inB)->Run([&] {
    netio::WSDialOptions o;
    o.origin = "quillmere://app";
    o.extraCAFile = caFile;
    o.tlsServerName = alphaName;
    auto dialed = netio::DialWebSocket(within(10s), "wss://" + peerAddr + "/remote/v0/connect", o);
    if (!dialed) {
      failure = dialed.error().message();
      return;
    }
    viewer = std::move(*dialed);
    auto* ws = &viewer;
    auto send = [&](const Json& j) { (void)(*ws)->WriteText(within(5s), j.dump()); };
    auto deadline = task::WithTimeout(task::Context(), 40s).ctx;
    bool multi = false;
    auto done = [&] {
      if (!view || !(*view)["streams"].is_array() || (*view)["streams"].size() != 2) return false;
      for (const auto& s : (*view)["streams"]) {
        auto it = streams.find(s.value("s", -1));
        if (it == streams.end() || !it->second.last) return false;
        if (!shows(*it->second.last, s["rect"])) return false;
      }
      return true;
    };
    while (!done()) {
      auto m = (*ws)->Read(deadline);
      if (!m) {
        failure = m.error().message();
        return;
      }
      if (trace.size() < 4000) trace += m->kind == netio::WSKind::Binary ? fmt::format("[bin {} {}] ", int(m->data[0]), m->data.size() > 1 ? int(m->data[1]) : -1) : m->data.substr(0, 300) + " ";
      if (m->kind == netio::WSKind::Binary) {
        if (!multi || m->data.size() < 3 || m->data[0] == 2) continue;
        int s = static_cast<unsigned char>(m->data[1]);
        auto& st = streams[s];
        if (!st.dec && m->data[0] != 1) continue;  // a decoder starts at a key frame
        if (!st.dec) st.dec = std::move(*h264test::Decoder::New());
        auto pics = st.dec->Decode({reinterpret_cast<const std::uint8_t*>(m->data.data()) + 2, m->data.size() - 2});
        if (pics && !pics->empty()) st.last = pics->back();
        continue;
      }
      auto j = Json::parse(m->data, nullptr, false);
      std::string t = j.is_object() ? j.value("t", "") : "";
      if (t == "accepted") {
        accepted = j;
        send({{"t", "multi"}});
        send({{"t", "audio"}, {"on", false}});
      } else if (t == "multi") {
        multi = true;
        send({{"t", "screen"}, {"i", -1}});
      } else if (t == "view") {
        view = j;
        for (const auto& s : j["streams"]) send({{"t", "keyframe"}, {"s", s.value("s", 0)}});
      } else if (t == "config") {
        send({{"t", "keyframe"}, {"s", j.value("s", 0)}});
      } else if (t == "closed") {
        failure = j.dump();
        return;
      }
    }
  });
  ASSERT_TRUE(failure.empty()) << failure << "\n" << trace << "\n" << readAll(log);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, (Json{{"t", "accepted"}, {"viewOnly", false}, {"clipboard", true}}));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->value("sel", 0), -1);
  EXPECT_EQ(view->value("waiting", true), false);
  ASSERT_EQ((*view)["screens"].size(), 2u);
  // Each shown stream's picture has the colour of the monitor its rectangle names.
  for (const auto& s : (*view)["streams"]) {
    const auto& seen = streams[s.value("s", -1)];
    ASSERT_TRUE(seen.last);
    EXPECT_EQ(seen.last->width, 1280);
    EXPECT_TRUE(shows(*seen.last, s["rect"])) << "stream " << s.value("s", -1) << " at x " << s["rect"].value("x", -1);
  }

  // Input: a window over the whole screen logs what reaches it. The viewer
  // reads on beside it (the picture keeps coming) and keeps the texts.
  remote::xtest::EventLog events((*screen)->Name());
  ASSERT_TRUE(events.ok());
  task::Mutex mu;
  task::CondVar cv;
  std::vector<Json> texts;
  std::thread reader([&] {
    while (auto m = viewer->Read(task::Context())) {
      if (m->kind == netio::WSKind::Binary) continue;
      auto j = Json::parse(m->data, nullptr, false);
      {
        task::MutexLock lock(mu);
        texts.push_back(j);
      }
      cv.NotifyAll();
    }
  });
  auto send = [&](const Json& j) { ASSERT_TRUE(viewer->WriteText(within(5s), j.dump())); };
  auto waitText = [&](const std::function<bool(const Json&)>& match, std::chrono::seconds limit) {
    task::UniqueLock lock(mu);
    return cv.native().wait_for(lock.native(), limit, [&]() {
      return std::any_of(texts.begin(), texts.end(), match);
    });
  };
  // A click in the middle of the second monitor and typed text.
  send({{"t", "move"}, {"x", 0.5}, {"y", 0.5}, {"s", 2}});
  send({{"t", "down"}, {"x", 0.5}, {"y", 0.5}, {"s", 2}, {"b", 0}});
  send({{"t", "up"}, {"x", 0.5}, {"y", 0.5}, {"s", 2}, {"b", 0}});
  for (const char* code : {"KeyH", "KeyI"}) {
    send({{"t", "key"}, {"code", code}, {"down", true}});
    send({{"t", "key"}, {"code", code}, {"down", false}});
  }
  EXPECT_TRUE(events.WaitFor([](const XEvent& e) {
    return e.type == ButtonPress && e.xbutton.button == 1 && std::abs(e.xbutton.x - 1920) <= 2 &&
           std::abs(e.xbutton.y - 360) <= 2;
  })) << "no click at 1920,360";
  std::string typed;
  EXPECT_TRUE(events.WaitFor([&](const XEvent& e) {
    if (e.type != KeyPress) return false;
    typed += static_cast<char>(events.Keysym(e));
    return typed.ends_with("hi");
  })) << "typed: " << typed;

  // The network makes the session view only: "limits" says so, and input
  // stops reaching the machine.
  coord->SetFeatures({"remote-desktop", "remote-view-only"});
  ASSERT_TRUE(waitText([](const Json& j) { return j.value("t", "") == "limits" && j.value("viewOnly", false); }, 30s));
  events.events().clear();
  send({{"t", "down"}, {"x", 0.25}, {"y", 0.25}, {"s", 2}, {"b", 0}});
  send({{"t", "up"}, {"x", 0.25}, {"y", 0.25}, {"s", 2}, {"b", 0}});
  send({{"t", "key"}, {"code", "KeyQ"}, {"down", true}});
  send({{"t", "key"}, {"code", "KeyQ"}, {"down", false}});
  send({{"t", "ping"}, {"n", 99}});
  ASSERT_TRUE(waitText([](const Json& j) { return j.value("t", "") == "pong" && j.value("n", 0) == 99; }, 10s));
  EXPECT_FALSE(events.WaitFor([](const XEvent& e) { return e.type == ButtonPress || e.type == KeyPress; }, 1s));
  viewer->Close();
  reader.join();
}

}  // namespace
}  // namespace qm::desktop
