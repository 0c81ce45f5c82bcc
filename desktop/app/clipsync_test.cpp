// The app's shared clipboard and file drops against a fake local API, a
// fake session (clipboard, notices, page events) and fake peers: real HTTP
// servers on loopback that stand in for the user's other machines.
#include "desktop/app/clipsync.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/app/drops.h"
#include "desktop/app/fakeshell_test.h"
#include "internal/drop/clipmsg.h"
#include "internal/jsonx/base64.h"
#include "internal/text/pathsegment.h"
#include "testing/localapi/fake.h"
#include "testing/wait/wait.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// One of the user's other machines: takes whatever is posted to it and
// records it. A hold makes it wait with its answer until released or until
// the sender goes away.
struct FakePeer {
  std::mutex mu;
  std::vector<netio::Request> got;
  std::function<bool(const netio::Request&)> hold;
  std::condition_variable cv;  // released, or a held sender went away
  bool released = false;        // guarded by mu
  std::unique_ptr<netio::HTTPServer> srv;

  FakePeer() {
    netio::ServerOptions so;
    so.maxBodyBytes = 16 << 20;
    srv = *netio::HTTPServer::Listen("127.0.0.1:0", [this](const task::Context& ctx, const netio::Request& r) {
      {
        std::lock_guard l(mu);
        got.push_back(r);
      }
      if (hold && hold(r)) {
        auto gone = ctx.OnDone([this] {
          std::lock_guard l(mu);
          cv.notify_all();
        });
        std::unique_lock l(mu);
        cv.wait(l, [&] { return released || ctx.Done(); });
      }
      return netio::Response(204);
    }, so);
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  void Clear() {
    std::lock_guard l(mu);
    got.clear();
  }
  std::vector<netio::Request> Got() {
    std::lock_guard l(mu);
    return got;
  }
};

jsonx::Bytes bytes(const std::string& s) { return jsonx::Bytes(s.begin(), s.end()); }

std::string png(std::size_t size) {
  std::string p("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 29);
  p.resize(std::max(size, p.size()), 'x');
  return p;
}

// Self is laptop (100.64.0.5) of amy: box is hers and online, tv hers and
// offline, den is bob's.
std::string status(const std::vector<std::string>& features, std::string_view state = "Running") {
  Json s = Json::parse(R"({
    "serverUrl": "https://ctl.example", "wantRunning": true, "version": "1",
    "self": {"name": "laptop", "fqdn": "laptop.mesh", "ipv4": "100.64.0.5", "user": "amy"},
    "peers": [
      {"name": "box", "fqdn": "box.mesh", "ipv4": "100.64.0.6", "os": "linux", "online": true, "user": "amy"},
      {"name": "tv", "fqdn": "tv.mesh", "ipv4": "100.64.0.7", "os": "linux", "online": false, "user": "amy"},
      {"name": "den", "fqdn": "den.mesh", "ipv4": "100.64.0.8", "os": "linux", "online": true, "user": "bob"}]
  })");
  s["backendState"] = state;
  s["features"] = features;
  return s.dump();
}

struct ClipApp : ::testing::Test {
  testing::FakeLocalAPI api;
  FakeShell shell;
  clock::FakeClock clk{clock::Time::UnixMilli(1700000000000)};
  fs::path dir = fs::temp_directory_path() / fmt::format("clip-test-{}-{}", ::getpid(), counter++);
  std::map<std::string, std::unique_ptr<FakePeer>> peers;  // by mesh address
  std::unique_ptr<App> app;
  static inline int counter = 0;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* ip : {"100.64.0.5", "100.64.0.6", "100.64.0.7", "100.64.0.8"})
      peers[ip] = std::make_unique<FakePeer>();
    api.On("POST /localapi/v0/clipboard", 200, "{}");
    api.On("POST /localapi/v0/drops", 200, "{}");
    app = newApp();
    use({});
  }
  void TearDown() override {
    app.reset();
    fs::remove_all(dir);
  }
  std::unique_ptr<App> newApp() {
    Options o;
    o.api.lc.Addr = api.Address();
    o.api.lc.TokenPath = api.TokenPath();
    o.configDir = (dir / "Quillmere").string();
    o.downloadsDir = (dir / "Downloads").string();
    o.clk = &clk;
    o.listenAddr = [](const std::string&) { return std::string("127.0.0.1:0"); };
    o.peerAddr = [this](const std::string& ip) { return peers.at(ip)->srv->Address(); };
    return std::make_unique<App>(o, shell);
  }
  // The service's status from now on, read at once.
  void use(const std::vector<std::string>& features, std::string_view state = "Running") {
    api.On("GET /localapi/v0/status", 200, status(features, state));
    app->State();
  }
  ClipSync& clip() { return app->Clipboard(); }
  void settle() { ASSERT_TRUE(testwait::Eventually([&] { return clip().Idle(); })); }
  // What each machine was sent, as "ip text" lines.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto& [ip, p] : peers)
      for (auto& r : p->Got()) {
        // An image's size from its base64 (decoding 10 MiB takes long in a
        // sanitizer build).
        auto at = r.body.find("\"image\":\"");
        if (at != std::string::npos) {
          auto end = r.body.find('"', at + 9);
          std::string_view b64 = std::string_view(r.body).substr(at + 9, end - at - 9);
          std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
          out.push_back(ip + fmt::format(" image {}", b64.size() / 4 * 3 - pad));
          continue;
        }
        auto m = drop::DecodeClipMsg(r.body);
        out.push_back(ip + " " + (m ? m->text : "?"));
      }
    return out;
  }
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (auto& s : api.Seen())
      if (s.path == "/localapi/v0/clipboard" || s.path == "/localapi/v0/drops") out.push_back(s.body);
    return out;
  }
  netio::Request post(std::string_view from, std::string body, std::string path = "/clip/v0") {
    netio::Request r;
    r.method = "POST";
    r.target = path;
    r.headers = {{"Host", "100.64.0.5:41115"}, {"Content-Type", "application/json"}};
    r.body = std::move(body);
    r.remoteAddr = std::string(from) + ":40000";
    r.localAddr = "100.64.0.5:41115";
    return r;
  }
  static std::string msg(std::string text, std::int64_t at, std::int64_t sent) {
    drop::ClipMsg m{.text = std::move(text), .at = at, .sent = sent};
    return *drop::EncodeClipMsg(m);
  }
  std::int64_t now() { return clk.Now().UnixMilli(); }
  netio::Response handle(const netio::Request& r) { return app->Peer().Handle(task::Context(), r); }
};

TEST_F(ClipApp, LocalCopiesGoOnceToTheUsersOwnOnlineMachines) {
  shell.Copy("there before the app");
  clip().Check();  // the watcher's first look
  shell.Copy("hello");
  clip().Check();
  clip().Check();  // the same text again
  settle();
  EXPECT_EQ(sent(), (std::vector<std::string>{"100.64.0.6 hello"}));
  auto got = drop::DecodeClipMsg(peers["100.64.0.6"]->Got()[0].body);
  EXPECT_EQ(got->at, now());
  EXPECT_EQ(got->sent, now());
  EXPECT_EQ(peers["100.64.0.6"]->Got()[0].Get("Content-Type"), "application/json");
  EXPECT_EQ(reports(), (std::vector<std::string>{R"({"text":"hello"})"}));

  // The workspace's access rules name the machines copies go to; history
  // off keeps the report back.
  struct {
    std::vector<std::string> features;
    std::vector<std::string> to;
  } cases[] = {
      {{"clip-rules"}, {}},
      {{"clip-rules", "clip-to:100.64.0.6", "clip-to:100.64.0.8"}, {"100.64.0.6 copy 1"}},
      {{"shared-clipboard-history-off"}, {"100.64.0.6 copy 2"}},
  };
  int n = 0;
  for (auto& c : cases) {
    for (auto& [ip, p] : peers) p->Clear();
    api.ClearSeen();
    use(c.features);
    shell.Copy(fmt::format("copy {}", n++));
    clip().Check();
    settle();
    EXPECT_EQ(sent(), c.to) << c.features[0];
    EXPECT_EQ(reports().size(), c.features[0] == "clip-rules" ? 1u : 0u) << c.features[0];
  }
}

TEST_F(ClipApp, SwitchesAndConcealedCopiesKeepCopiesHere) {
  clip().Check();
  auto r = app->Call("SetClipboardSend", Json::array({false}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["clipboardNoSend"], true);
  shell.Copy("stays here");
  clip().Check();
  ASSERT_TRUE(app->Call("SetClipboardSend", Json::array({true})));

  // A password manager's copy is neither sent, reported nor noticed, and
  // so is a copy whose types cannot be listed.
  shell.types = std::vector<std::string>{"UTF8_STRING", "x-kde-passwordManagerHint"};
  shell.Copy("hunter2-but-concealed");
  clip().Check();
  shell.types = std::nullopt;
  shell.Copy("unlisted");
  clip().Check();
  shell.types = std::vector<std::string>{"UTF8_STRING"};

  ASSERT_TRUE(app->Call("SetSharedClipboard", Json::array({false})));
  shell.Copy("sharing off");
  clip().Check();
  settle();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(shell.Events("clip:skipped").empty());
}

TEST_F(ClipApp, CopiesFromOwnMachinesArePastedOnceAndNeverEchoed) {
  clip().Check();
  clk.Advance(1s);
  auto r = handle(post("100.64.0.6", msg("from box", now() - 1000, now())));
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(shell.ClipboardText(), "from box");
  clip().Check();  // the watcher sees what it was given

  // An older copy answers 204 and leaves the clipboard alone.
  r = handle(post("100.64.0.6", msg("older", now() - 5000, now())));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(shell.ClipboardText(), "from box");

  // An image: pasted as it came, and not sent back either.
  clk.Advance(1s);
  drop::ClipMsg m{.image = bytes(png(100)), .at = now(), .sent = now()};
  r = handle(post("100.64.0.6", *drop::EncodeClipMsg(m)));
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(shell.ClipboardImage() == png(100));
  clip().Check();
  settle();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(reports().empty());
}

// The gate and the clipboard rule are the peer routes' own; here, that the
// app's view of the node reaches them: its own online machines, its switches,
// the workspace's rules, and an off receiver told only to its own machines.
TEST_F(ClipApp, ReceiverRefusals) {
  drop::ClipMsg image{.image = bytes(png(100)), .at = 1};
  struct Case {
    const char* name;
    std::vector<std::string> features;
    Json settings;
    netio::Request req;
    int status;
    std::string answer;
  } cases[] = {
      {"another user's machine", {}, {}, post("100.64.0.8", msg("x", 1, 1)), 403,
       "only your own machines share a clipboard"},
      {"an offline machine", {}, {}, post("100.64.0.7", msg("x", 1, 1)), 403,
       "only your own machines share a clipboard"},
      {"a stranger", {}, {}, post("100.64.9.9", msg("x", 1, 1)), 403, "only your own machines share a clipboard"},
      {"a stranger while off", {"shared-clipboard-off"}, {}, post("100.64.9.9", msg("x", 1, 1)), 403,
       "only your own machines share a clipboard"},
      {"no clip-from", {"clip-rules", "clip-to:100.64.0.6"}, {}, post("100.64.0.6", msg("x", 1, 1)), 403,
       "your workspace's access rules don't share copies from that computer with this one"},
      {"clip-from", {"clip-rules", "clip-from:100.64.0.6"}, {}, post("100.64.0.6", msg("x", 1, 1)), 204, ""},
      {"workspace off", {"shared-clipboard-off"}, {}, post("100.64.0.6", msg("x", 1, 1)), 403,
       "the shared clipboard is off here"},
      {"switched off", {}, {{"clipboardOff", true}}, post("100.64.0.6", msg("x", 1, 1)), 403,
       "the shared clipboard is off here"},
      {"receiving off", {}, {{"clipboardNoReceive", true}}, post("100.64.0.6", msg("x", 1, 1)), 403,
       "this machine doesn't paste copies from your others"},
      {"no images", {"shared-clipboard-no-images"}, {}, post("100.64.0.6", *drop::EncodeClipMsg(image)), 403,
       "your workspace doesn't share this image: kind not shared"},
  };
  for (auto& c : cases) {
    use(c.features);
    Json s = {{"clipboardOff", false}, {"clipboardNoReceive", false}};
    s.update(c.settings.is_object() ? c.settings : Json::object());
    ASSERT_TRUE(app->Call("SetSharedClipboard", Json::array({!s["clipboardOff"].get<bool>()})));
    ASSERT_TRUE(app->Call("SetClipboardReceive", Json::array({!s["clipboardNoReceive"].get<bool>()})));
    auto adm = app->Peer().Admit(c.req);
    auto r = handle(c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer.empty() ? "" : c.answer + "\n") << c.name;
    // Refusals of the caller come from the request's head, before its body.
    if (c.status == 403 && c.answer.starts_with("only")) {
      EXPECT_TRUE(adm.refuse) << c.name;
    }
  }
}

TEST_F(ClipApp, CopiesKeptBackGiveOneNoticePerReasonAndKindAMinute) {
  use({"shared-clipboard-no-links"});
  clip().Check();
  const std::string secret = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
  shell.Copy(secret);
  clip().Check();
  clk.Advance(30s);
  shell.Copy(secret + " again");
  clip().Check();  // the same reason and kind within the minute
  shell.Copy("https://example.com/page");
  clip().Check();  // another kind
  clk.Advance(31s);
  shell.Copy(secret);
  clip().Check();
  shell.Copy("   ");
  clip().Check();  // only white space: no notice
  settle();
  auto notes = shell.Events("clip:skipped");
  ASSERT_EQ(notes.size(), 3u);
  for (auto& n : notes) EXPECT_TRUE(n.get<std::string>().starts_with("Not shared. ")) << n;
  EXPECT_NE(notes[0], notes[1]);
  EXPECT_EQ(notes[0], notes[2]);
  int notices = 0;
  for (auto& c : shell.Calls()) notices += c.starts_with("notify Copy not shared | ");
  EXPECT_EQ(notices, 3);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(reports().empty());
}

TEST_F(ClipApp, ImagesUpTo10MiBAreSentAndOnlySmallOnesReported) {
  clip().Check();
  shell.Copy("", png(10485760));
  clip().Check();
  clip().Check();  // the same image: its hash is known
  settle();
  EXPECT_EQ(sent(), (std::vector<std::string>{"100.64.0.6 image 10485760"}));
  EXPECT_TRUE(reports().empty());  // over 2 MiB

  peers["100.64.0.6"]->Clear();
  shell.Copy("", png(2097152));
  clip().Check();
  shell.Copy("", png(10485761));
  clip().Check();
  settle();
  EXPECT_EQ(sent(), (std::vector<std::string>{"100.64.0.6 image 2097152"}));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(Json::parse(reports()[0])["image"], jsonx::EncodeBase64(png(2097152)));
  auto notes = shell.Events("clip:skipped");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].get<std::string>().find("10"), std::string::npos) << notes[0];

  use({"shared-clipboard-no-images"});
  shell.Copy("", png(64));
  clip().Check();
  settle();
  EXPECT_EQ(shell.Events("clip:skipped").size(), 2u);
}

TEST_F(ClipApp, DashboardCopiesAreAppliedOncePerId) {
  api.On("GET /localapi/v0/clipboard/c%201", 200, R"({"text": "from the web", "at": 5, "sent": 6})");
  api.On("GET /localapi/v0/clipboard/c2", 200, R"({"text": "again", "at": 5, "sent": 6})");
  clip().Check();
  clk.Advance(1s);
  use({"shared-clipboard-from-web:c 1:7"});
  settle();
  EXPECT_EQ(shell.ClipboardText(), "from the web");
  app->State();
  clk.Advance(1s);
  use({"shared-clipboard-from-web:c2:8"});
  settle();
  EXPECT_EQ(shell.ClipboardText(), "again");
  int fetches = 0;
  for (auto& s : api.Seen()) fetches += s.path.starts_with("/localapi/v0/clipboard/");
  EXPECT_EQ(fetches, 2);
  clip().Check();
  settle();
  EXPECT_TRUE(sent().empty());  // a dashboard copy is not passed on
}

// A remote host that only holds its place.
struct StubHost : RemoteHost {
  std::string addr;
  explicit StubHost(std::string a) : addr(std::move(a)) {}
  std::string ListenAddr() const override { return addr; }
  bool Self() const override { return false; }
  void Close() override {}
  std::string BrowserURL() const override { return ""; }
  std::string CaptureURL() const override { return ""; }
  void StopSession() override {}
  void Decide(const std::string&, bool) override {}
};

TEST_F(ClipApp, TheListenerFollowsTheNodeAndStandsAsideForTheRemoteHost) {
  Options o;
  o.api.lc.Addr = api.Address();
  o.api.lc.TokenPath = api.TokenPath();
  o.configDir = (dir / "Quillmere").string();
  o.listenAddr = [](const std::string&) { return std::string("127.0.0.1:0"); };
  o.remoteHost = [](const std::string& ip, bool) -> errors::Expected<std::unique_ptr<RemoteHost>> {
    return std::make_unique<StubHost>(ip + ":41115");
  };
  app = std::make_unique<App>(o, shell);
  use({});
  app->Pass();
  std::string bound = app->PeerListener();
  ASSERT_FALSE(bound.empty());
  // Over the wire: loopback is none of the user's machines.
  auto c = *httpc::Client::New({});
  auto r = c->Do(task::Context(), {.method = "POST", .url = "http://" + bound + "/clip/v0", .body = msg("x", 1, 1)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 403);

  use({"remote-desktop"});
  app->Pass();
  EXPECT_EQ(app->PeerListener(), "");
  use({});
  app->Pass();
  EXPECT_NE(app->PeerListener(), "");
  use({}, "Stopped");
  app->Pass();
  EXPECT_EQ(app->PeerListener(), "");
}

// --- File drops ---

std::string writeFile(const fs::path& p, std::string_view content) {
  std::ofstream(p) << content;
  return p.string();
}

TEST_F(ClipApp, SendFilesReportsEachFileAndTheTotal) {
  auto a = writeFile(dir / "a.txt", "hello"), b = writeFile(dir / "b.bin", "");
  ASSERT_TRUE(app->Call("SendFiles", Json::array({"100.64.0.6", Json::array({a, b})})));
  ASSERT_TRUE(testwait::Eventually([&] {
    auto ev = shell.Events("drop:progress");
    return !ev.empty() && ev.back()["state"] != "sending";
  }));
  auto got = peers["100.64.0.6"]->Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Get("X-Drop-Name"), "a.txt");
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_EQ(got[1].Get("X-Drop-Name"), "b.bin");
  auto ev = shell.Events("drop:progress");
  EXPECT_EQ(ev.front(), Json::parse(R"({"ip": "100.64.0.6", "device": "box", "state": "sending", "name": "a.txt",
                                         "file": 1, "files": 2, "sent": 0, "total": 5})"));
  EXPECT_EQ(ev.back(), Json::parse(R"({"ip": "100.64.0.6", "device": "box", "state": "done", "file": 2,
                                        "files": 2, "sent": 5, "total": 5})"));

  // A file that can't be read starts with a total of 0 and fails the rest.
  std::string missing = (dir / "gone.txt").string();
  // (The first transfer leaves its slot just after its last event.)
  ASSERT_TRUE(testwait::Eventually([&] {
    return app->Call("SendFiles", Json::array({"100.64.0.6", Json::array({missing, a})})).has_value();
  }));
  ASSERT_TRUE(testwait::Eventually([&] { return shell.Events("drop:progress").back()["state"] == "failed"; }));
  ev = shell.Events("drop:progress");
  EXPECT_EQ(ev[ev.size() - 2]["total"], 0);
  EXPECT_EQ(ev.back()["name"], "gone.txt");
  EXPECT_NE(ev.back()["error"].get<std::string>().find("gone.txt"), std::string::npos) << ev.back();
  EXPECT_EQ(peers["100.64.0.6"]->Got().size(), 2u);

  // Only to the user's own online machines, while the workspace allows it.
  for (const char* ip : {"100.64.0.7", "100.64.0.8", "100.64.0.5", "100.64.0.99"}) {
    auto r = app->Call("SendFiles", Json::array({ip, Json::array({a})}));
    ASSERT_FALSE(r) << ip;
    EXPECT_EQ(r.error().message(), "files go to your own devices while they're online");
  }
  EXPECT_TRUE(app->Call("SendFiles", Json::array({"100.64.0.8", Json::array()})));  // nothing to send
  use({"file-drops-off"});
  auto r = app->Call("SendFiles", Json::array({"100.64.0.6", Json::array({a})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "your workspace has turned sending files off");
}

TEST_F(ClipApp, ASecondBatchWaitsAndCancelStopsTheRest) {
  auto& box = *peers["100.64.0.6"];
  box.hold = [](const netio::Request& r) { return r.Get("X-Drop-Name") == "2.txt"; };
  std::vector<std::string> files;
  for (int i = 1; i <= 3; i++) files.push_back(writeFile(dir / fmt::format("{}.txt", i), "data"));
  ASSERT_TRUE(app->Call("SendFiles", Json::array({"100.64.0.6", files})));
  ASSERT_TRUE(testwait::Eventually([&] { return box.Got().size() == 2; }));
  auto again = app->Call("SendFiles", Json::array({"100.64.0.6", Json::array({files[0]})}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already sending files to box: wait for them, or cancel");

  ASSERT_TRUE(app->Call("CancelSend", Json::array({"100.64.0.6"})));
  ASSERT_TRUE(testwait::Eventually([&] { return shell.Events("drop:progress").back()["state"] == "canceled"; }));
  auto last = shell.Events("drop:progress").back();
  EXPECT_EQ(last["file"], 2);
  EXPECT_EQ(last["name"], "2.txt");
  box.Release();
  EXPECT_EQ(box.Got().size(), 2u);  // the third file never went
  // The device takes a new batch at once.
  box.hold = nullptr;
  ASSERT_TRUE(testwait::Eventually([&] { return app->Call("SendFiles", Json::array({"100.64.0.6", Json::array({files[2]})})).has_value(); }));
}

netio::Request dropRequest(const std::string& from, const std::string& name, std::string body) {
  netio::Request r;
  r.method = "POST";
  r.target = "/drop/v0";
  r.headers = {{"Host", "100.64.0.5:41115"},
               {"X-Drop-Name", text::EscapePathSegment(name)},
               {"Content-Length", std::to_string(body.size())}};
  r.body = std::move(body);
  r.remoteAddr = from + ":40000";
  return r;
}

TEST_F(ClipApp, FilesFromOwnMachinesLandInDownloadsWithANotice) {
  auto r = handle(dropRequest("100.64.0.6", "../../notes.txt", "some notes"));
  ASSERT_EQ(r.status, 204) << r.body;
  std::string path = (dir / "Downloads" / "notes.txt").string();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(shell.Events("drop:received"),
            (std::vector<Json>{{{"name", "notes.txt"}, {"from", "box"}, {"path", path}, {"size", 10}}}));
  ASSERT_TRUE(testwait::Eventually([&] { return reports().size() == 1; }));
  EXPECT_EQ(Json::parse(reports()[0]), Json::parse(R"({"from": "box", "name": "notes.txt", "size": 10})"));
  ASSERT_TRUE(testwait::Eventually([&] {
    auto c = shell.Calls();
    return std::ranges::find(c, "notify notes.txt from box | Saved in Downloads | " + path) != c.end();
  }));
  EXPECT_EQ(handle(dropRequest("100.64.0.6", "notes.txt", "more")).status, 204);
  EXPECT_TRUE(fs::exists(dir / "Downloads" / "notes (2).txt"));

  struct {
    std::vector<std::string> features;
    std::string from;
    std::string answer;
  } refused[] = {
      {{}, "100.64.0.8", "only your own devices can send files to this computer"},
      {{}, "100.64.0.7", "only your own devices can send files to this computer"},
      {{"file-drops-off"}, "100.64.0.6", "your workspace has turned sending files off"},
  };
  for (auto& c : refused) {
    use(c.features);
    auto req = dropRequest(c.from, "x.txt", "x");
    auto adm = app->Peer().Admit(req);
    ASSERT_TRUE(adm.refuse) << c.from;
    EXPECT_EQ(adm.refuse->status, 403);
    EXPECT_EQ(adm.refuse->body, c.answer + "\n");
  }
  EXPECT_FALSE(fs::exists(dir / "Downloads" / "x.txt"));
}

}  // namespace
}  // namespace qm::desktop
