#include "internal/daemon/peershare.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/drop/clipmsg.h"
#include "internal/files/tempdir.h"
#include "internal/jsonx/base64.h"
#include "internal/jsonx/jsonx.h"
#include "internal/task/queue.h"

namespace qm::daemon {
namespace {

// A status record as the service hands it to its features.
client::StatusRef shared(client::Status st) { return std::make_shared<const client::Status>(std::move(st)); }

using namespace std::chrono_literals;

client::Peer peer(std::string name, std::string ip, std::string user) {
  client::Peer p;
  p.name = std::move(name);
  p.ipv4 = std::move(ip);
  p.user = std::move(user);
  return p;
}

// A node of user u1 at 100.64.0.1 with its laptop (u1, offline) and a
// stranger's machine (u2); its peer listener on a free loopback port.
struct Fixture {
  clock::FakeClock clk;
  files::TempDir home;
  std::atomic<ServiceState> state{ServiceState::Running};
  task::Queue<DropReport> reports{4};
  std::optional<LocalUser> owner;
  PeerShare share{PeerShareConfig{
      .clk = &clk,
      .state = [this] { return state.load(); },
      .listenAddr = [](const std::string&) { return std::string("127.0.0.1:0"); },
      .owner = [this] { return owner; },
      .getenv = [this](const char*) -> std::optional<std::string> { return home.path(); },
      .fetchWebClip = [](const task::Context&, const std::string& id) -> errors::Expected<WebClip> {
        return WebClip{.text = "from the web " + id};
      },
      .reportDrop =
          [this](const task::Context&, const DropReport& d) -> errors::Expected<void> {
            reports.TryPush(d);
            return {};
          },
  }};

  client::Status status(std::vector<std::string> features = {}) {
    client::Status st;
    st.self = peer("desk", "100.64.0.1", "u1");
    auto laptop = peer("laptop", "100.64.0.2", "u1");
    laptop.online = false;
    st.peers = {laptop, peer("stranger", "100.64.0.3", "u2")};
    st.features = std::move(features);
    return st;
  }

  netio::Request post(std::string path, std::string body, std::string from = "100.64.0.2") {
    netio::Request q;
    q.method = "POST";
    q.target = std::move(path);
    q.remoteAddr = from + ":5000";
    q.headers = {{"Host", "100.64.0.1:41115"}, {"Content-Length", std::to_string(body.size())}};
    q.body = std::move(body);
    return q;
  }
  netio::Response send(netio::Request q) {
    auto a = share.Routes().Admit(q);
    if (a.refuse) return *a.refuse;
    return share.Routes().Handle(task::Context(), q);
  }
  netio::Response clip(drop::ClipMsg m, std::string from = "100.64.0.2") {
    return send(post("/clip/v0", drop::EncodeClipMsg(m).value(), from));
  }
  std::optional<ClipCopy> next(std::uint64_t after, std::chrono::seconds wait = 0s) {
    auto got = share.NextClip(task::Context(), after, wait);
    EXPECT_FALSE(got.reason.has_value()) << *got.reason;
    if (!got.copy) return std::nullopt;
    ClipCopy c;
    EXPECT_TRUE(jsonx::Unmarshal(got.copy->text, c).has_value());
    return c;
  }
  std::int64_t now() const { return clk.Now().UnixMilli(); }
};

const Bytes& png() {
  static const Bytes b = jsonx::DecodeBase64(
                             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==")
                             .value();
  return b;
}

// The gate and the clipboard rule themselves are the peer routes' own; here,
// that the service's view of its node reaches them.
TEST(PeerShare, ClipboardFromOwnMachines) {
  Fixture f;
  f.share.syncClipInbox(shared(f.status()));
  ASSERT_NE(f.share.Bound(), "");
  struct Case {
    const char* what;
    netio::Request req;
    int status;
    std::string body;
  };
  auto wrongHost = f.post("/clip/v0", R"({"text":"hi","at":1})");
  wrongHost.headers[0].value = f.share.Bound();
  const Case cases[] = {
      {"stranger", f.post("/clip/v0", R"({"text":"hi","at":1})", "100.64.0.3"), 403,
       "only your own machines share a clipboard\n"},
      {"the listener's address, not the node's", wrongHost, 403, "this isn't that machine's address\n"},
      {"secret", f.post("/clip/v0", R"({"text":"password=Xk9#mQ2vL7pR4tZw","at":1})"), 403,
       "your workspace doesn't share this copy: looks like a secret\n"},
  };
  for (const auto& c : cases) {
    auto r = f.send(c.req);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  EXPECT_FALSE(f.next(0).has_value());

  // A full text is taken, from the laptop although it is offline.
  EXPECT_EQ(f.clip({.text = std::string(65536, 'a'), .at = 1000, .sent = 61000}).status, 204);
  auto c = f.next(0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->seq, 1u);
  EXPECT_EQ(c->from, "laptop");
  EXPECT_EQ(c->at, f.now() - 60000);
  // An older copy is answered and dropped; one as new replaces it; an image
  // drops the text beside it.
  EXPECT_EQ(f.clip({.text = "older", .at = 1, .sent = 60002}).status, 204);
  EXPECT_EQ(f.next(0)->seq, 1u);
  EXPECT_EQ(f.clip({.text = "same", .image = png(), .at = 1000, .sent = 61000}).status, 204);
  c = f.next(1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->seq, 2u);
  EXPECT_EQ(c->text, "");
  EXPECT_EQ(c->image, png());
  // Gone after an hour.
  f.clk.Advance(1h + 1s);
  EXPECT_FALSE(f.next(0).has_value());
}

TEST(PeerShare, ClipboardRefusals) {
  Fixture f;
  f.share.syncClipInbox(shared(f.status({"clip-rules", "clip-from:100.64.0.9"})));
  EXPECT_EQ(f.clip({.text = "hi", .at = 1}).body,
            "your workspace's access rules don't share copies from that computer with this one\n");
  f.share.syncClipInbox(shared(f.status({"clip-rules", "clip-from:100.64.0.2", "shared-clipboard-no-images"})));
  EXPECT_EQ(f.clip({.image = png(), .at = 1}).body, "your workspace doesn't share this image: kind not shared\n");
  EXPECT_EQ(f.clip({.text = "hi", .at = 1}).status, 204);
  // Turned off: the held copy goes and reads are refused.
  f.share.syncClipInbox(shared(f.status({"shared-clipboard-off"})));
  auto off = f.share.NextClip(task::Context(), 0, 0s);
  EXPECT_EQ(off.reason, "the shared clipboard is off in your workspace (Settings \u2192 Shared clipboard)");
  f.share.syncClipInbox(shared(f.status()));
  EXPECT_FALSE(f.next(0).has_value());
  f.state = ServiceState::Stopped;
  EXPECT_EQ(f.share.NextClip(task::Context(), 0, 0s).reason, "this machine isn't connected");
  EXPECT_EQ(f.clip({.text = "hi", .at = 1}).body, "this machine isn't connected\n");
  // Without an address the listener closes.
  auto st = f.status();
  st.self.ipv4.clear();
  f.share.syncClipInbox(shared(st));
  EXPECT_EQ(f.share.Bound(), "");
}

TEST(PeerShare, ReadersWaitForTheNextCopy) {
  Fixture f;
  f.share.syncClipInbox(shared(f.status()));
  std::optional<ClipCopy> got;
  std::thread reader([&] { got = f.next(0, 20s); });
  f.clk.WaitForWaiters(1);
  f.share.keepClip("hello", {}, f.now(), "laptop");
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "hello");
  // Nothing newer: the wait ends with no copy after exactly 20 s.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    got = f.next(1, 20s);
    done = true;
  });
  f.clk.WaitForWaiters(1);
  f.clk.Advance(20s - 1ms);
  EXPECT_FALSE(done.load());
  f.clk.Advance(1ms);
  waiter.join();
  EXPECT_FALSE(got.has_value());
}

TEST(PeerShare, DashboardCopyOnce) {
  Fixture f;
  f.share.syncClipInbox(shared(f.status({"shared-clipboard-from-web:abc:12"})));
  std::optional<ClipCopy> got;
  std::thread reader([&] { got = f.next(0, 20s); });
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "from the web abc");
  EXPECT_EQ(got->from, "the dashboard");
  f.share.syncClipInbox(shared(f.status({"shared-clipboard-from-web:abc:12"})));
  EXPECT_EQ(f.next(1), std::nullopt);
}

TEST(PeerShare, DropsFromOwnDevicesOnly) {
  Fixture f;
  f.share.syncClipInbox(shared(f.status()));
  auto q = f.post("/drop/v0", "file body");
  q.headers.push_back({"X-Drop-Name", "..%2F..%2Fetc%2Fpasswd"});
  EXPECT_EQ(f.send(q).status, 204);
  auto saved = f.home.path() + "/Quillmere Drops/passwd";
  EXPECT_TRUE(std::filesystem::exists(saved));
  auto stranger = f.post("/drop/v0", "x", "100.64.0.3");
  stranger.headers.push_back({"X-Drop-Name", "a.txt"});
  auto r = f.send(stranger);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "only your own devices can send files to this one\n");
  f.share.syncClipInbox(shared(f.status({"file-drops-off"})));
  r = f.send(q);
  EXPECT_EQ(r.body, "file drops are off in your workspace (Settings \u2192 Devices)\n");
  f.share.syncClipInbox(shared(f.status()));
  // The report goes out on a task of its own.
  auto report = f.reports.Pop(task::Context());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, (DropReport{.from = "laptop", .name = "passwd", .size = 9}));
  EXPECT_FALSE(f.reports.TryPop().has_value());
}

// Files go to the node's owner: into their home, theirs and private, even
// where the folder had been opened up; without an owner, to the service's
// home.
TEST(PeerShare, DropsBelongToTheOwner) {
  Fixture f;
  files::TempDir amyHome;
  f.owner = LocalUser{.uid = 4242, .gid = 4343, .name = "amy", .home = amyHome.path()};
  const std::string folder = amyHome.path() + "/Quillmere Drops";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  f.share.syncClipInbox(shared(f.status()));
  auto q = f.post("/drop/v0", "secret plans");
  q.headers.push_back({"X-Drop-Name", "plans.txt"});
  ASSERT_EQ(f.send(q).status, 204);
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/plans.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 4242u);

  f.owner.reset();
  ASSERT_EQ(f.send(q).status, 204);
  EXPECT_TRUE(std::filesystem::exists(f.home.path() + "/Quillmere Drops/plans.txt"));
}

// Where the desktop app takes copies and files (`daemon --app-receives`),
// the service opens no peer listener, keeps and fetches no copy, and says
// why to local readers.
TEST(PeerShare, StandsAsideForTheApp) {
  std::atomic<int> fetched{0};
  PeerShare share(PeerShareConfig{
      .state = [] { return ServiceState::Running; },
      .platformOn = false,
      .listenAddr = [](const std::string&) { return std::string("127.0.0.1:0"); },
      .fetchWebClip = [&](const task::Context&, const std::string&) -> errors::Expected<WebClip> {
        fetched++;
        return WebClip{.text = "from the web"};
      },
  });
  client::Status st;
  st.self = peer("desk", "100.64.0.1", "u1");
  st.peers = {peer("laptop", "100.64.0.2", "u1")};
  st.features = {"shared-clipboard-from-web:abc:12"};
  share.syncClipInbox(shared(st));
  EXPECT_EQ(share.Bound(), "");
  auto got = share.NextClip(task::Context(), 0, 0s);
  ASSERT_TRUE(got.reason.has_value());
  EXPECT_EQ(*got.reason, "the Quillmere app takes copies on this computer");
  EXPECT_EQ(fetched.load(), 0);
}

}  // namespace
}  // namespace qm::daemon
