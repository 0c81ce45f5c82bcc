#include "internal/drop/peer.h"

#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/files/tempdir.h"
#include "internal/httpc/client.h"
#include "internal/jsonx/base64.h"
#include "internal/text/pathsegment.h"

namespace qm::drop {
namespace {

using namespace std::chrono_literals;

// Node 100.64.0.5 of a user whose laptop is 100.64.0.6; nobody else is.
struct FakeNode final : NodeView {
  std::string address = "100.64.0.5";
  std::map<std::string, OwnMachine> own = {{"100.64.0.6", {.name = "laptop", .ipv4 = "100.64.0.6"}}};
  std::vector<std::string> features;
  std::string clipOff, dropsOff;

  std::string OwnAddress() override { return address; }
  std::optional<OwnMachine> OwnPeer(const std::string& ip) override {
    auto it = own.find(ip);
    if (it == own.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Features() override { return features; }
  std::string ClipOff() override { return clipOff; }
  std::string DropsOff() override { return dropsOff; }
};

const std::string& png() {
  static const std::string b = [] {
    auto d = jsonx::DecodeBase64(
                 "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==")
                 .value();
    return std::string(d.begin(), d.end());
  }();
  return b;
}

std::string msg(std::string text, std::string image = "") {
  return EncodeClipMsg({.text = std::move(text), .image = jsonx::Bytes(image.begin(), image.end()), .at = 1}).value();
}

// The routes as a user builds them: copies that pass the rule are recorded,
// files go to a temporary folder.
struct Routes {
  FakeNode node;
  files::TempDir dir;
  std::vector<std::string> taken;  // "<from> <text or image size>"
  std::vector<std::string> saved;
  PeerRoutes routes;

  explicit Routes(OffOrder order = OffOrder::BeforeSender, std::string notThis = "this one")
      : routes(node, order, std::move(notThis),
               [this](ClipMsg m, const OwnMachine& from) -> ClipOutcome {
                 std::string_view image(reinterpret_cast<const char*>(m.image.data()), m.image.size());
                 if (auto r = CheckClip(m.text, image, clipfilter::FromFeatures(node.Features()))) {
                   return {r->status, r->text};
                 }
                 taken.push_back(from.name + " " + (image.empty() ? m.text : std::to_string(image.size())));
                 return {};
               },
               files()) {}
  Receiver files() {
    Receiver r;
    r.Dir = [this]() -> errors::Expected<std::string> { return dir.path(); };
    r.Saved = [this](const std::string& path, const std::string& from, std::int64_t) { saved.push_back(from + " " + path); };
    return r;
  }

  static netio::Request post(std::string path, std::string body, std::string from = "100.64.0.6") {
    netio::Request q;
    q.method = "POST";
    q.target = std::move(path);
    q.remoteAddr = from + ":5000";
    q.headers = {{"Host", "100.64.0.5:41115"}, {"Content-Length", std::to_string(body.size())}};
    q.body = std::move(body);
    return q;
  }
  static netio::Request file(std::string name, std::string body, std::string from = "100.64.0.6") {
    auto q = post("/drop/v0", std::move(body), std::move(from));
    q.headers.push_back({"X-Drop-Name", text::EscapePathSegment(name)});
    return q;
  }
  // The head hook first, as the server calls it; then the handler.
  netio::Response send(const netio::Request& q, bool* refusedAtHead = nullptr) {
    auto a = routes.Admit(q);
    if (refusedAtHead != nullptr) *refusedAtHead = a.refuse.has_value();
    if (a.refuse) return *a.refuse;
    return routes.Handle(task::Context(), q);
  }
};

TEST(PeerRoutes, GateAndClipboardRule) {
  Routes r;
  auto wrongHost = Routes::post("/clip/v0", msg("hi"));
  wrongHost.headers[0].value = "evil.example:41115";
  auto noHost = Routes::post("/clip/v0", msg("hi"));
  noHost.headers.erase(noHost.headers.begin());
  auto browser = Routes::post("/clip/v0", msg("hi"));
  browser.headers.push_back({"Origin", "http://evil.example"});
  auto get = Routes::post("/clip/v0", "");
  get.method = "GET";
  auto tooLarge = Routes::post("/clip/v0", msg("hi"));
  tooLarge.bodyTooLarge = true;
  struct Case {
    const char* what;
    std::vector<std::string> features;
    netio::Request req;
    int status;
    std::string body;
    bool atHead = false;  // refused before any body is read
  };
  const Case cases[] = {
      {"stranger", {}, Routes::post("/clip/v0", msg("hi"), "100.64.0.8"), 403,
       "only your own machines share a clipboard", true},
      {"rebound name", {}, wrongHost, 403, "this isn't that machine's address", true},
      {"no Host", {}, noHost, 403, "this isn't that machine's address", true},
      {"browser", {}, browser, 403, "browsers can't send here", true},
      {"other path", {}, Routes::post("/other", ""), 404, "404 page not found", true},
      {"other method", {}, get, 405, "Method Not Allowed", true},
      {"no clip-from", {"clip-rules", "clip-to:100.64.0.6", "clip-from:100.64.0.9"}, Routes::post("/clip/v0", msg("x")),
       403, "your workspace's access rules don't share copies from that computer with this one", true},
      {"clip-from", {"clip-rules", "clip-from:100.64.0.6"}, Routes::post("/clip/v0", msg("ruled")), 204, ""},
      {"undecodable", {}, Routes::post("/clip/v0", R"({"text":7})"), 400, "need some text or an image"},
      {"not JSON", {}, Routes::post("/clip/v0", "{"), 400, "need some text or an image"},
      {"over the body limit", {}, tooLarge, 400, "need some text or an image"},
      {"nothing", {}, Routes::post("/clip/v0", msg("")), 400, "need some text or an image"},
      {"65,536 bytes", {}, Routes::post("/clip/v0", msg(std::string(65536, 'a'))), 204, ""},
      {"65,537 bytes", {}, Routes::post("/clip/v0", msg(std::string(65537, 'a'))), 400, "need some text or an image"},
      {"a secret", {}, Routes::post("/clip/v0", msg("password=Xk9#mQ2vL7pR4tZw")), 403,
       "your workspace doesn't share this copy: looks like a secret"},
      {"a token", {}, Routes::post("/clip/v0", msg("ghp_0123456789abcdefghijABCDEFGHIJ012345")), 403,
       "your workspace doesn't share this copy: looks like a secret"},
      {"no links", {"shared-clipboard-no-links"}, Routes::post("/clip/v0", msg("https://example.com/x")), 403,
       "your workspace doesn't share this copy: kind not shared"},
      {"no images", {"shared-clipboard-no-images"}, Routes::post("/clip/v0", msg("", png())), 403,
       "your workspace doesn't share this image: kind not shared"},
      {"not a PNG", {}, Routes::post("/clip/v0", msg("", std::string(300, 'x'))), 400, "need a PNG image"},
      {"an image beside a text", {}, Routes::post("/clip/v0", msg("dropped", png())), 204, ""},
  };
  for (const auto& c : cases) {
    r.node.features = c.features;
    bool atHead = false;
    auto got = r.send(c.req, &atHead);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.body, c.body.empty() ? "" : c.body + "\n") << c.what;
    EXPECT_EQ(atHead, c.atHead) << c.what;
  }
  EXPECT_EQ(r.taken, (std::vector<std::string>{"laptop ruled", "laptop " + std::string(65536, 'a'),
                                               "laptop " + std::to_string(png().size())}));
  // A copy admitted at its head may be read up to the message's limit.
  auto a = r.routes.Admit(Routes::post("/clip/v0", msg("hi")));
  EXPECT_EQ(a.bodyLimit, kMaxClipBody);
  EXPECT_TRUE(a.passOversize);
  EXPECT_TRUE(PeerRoutes::Serves("/clip/v0") && PeerRoutes::Serves("/drop/v0") && !PeerRoutes::Serves("/other"));
}

TEST(PeerRoutes, ReceivingOffRefusesCopiesOfTheRightShapeOnly) {
  clipfilter::Rules rules;
  EXPECT_EQ(CheckClip("", "", rules, "not here")->status, 400);
  auto r = CheckClip("password=Xk9#mQ2vL7pR4tZw", "", rules, "not here");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->text, "not here");
  EXPECT_FALSE(CheckClip("hi", "", rules));
}

// A receiver that is off tells every sender (the service), or only the
// user's own machines after their access rules (the app).
TEST(PeerRoutes, WhoHearsThatAReceiverIsOff) {
  struct Case {
    OffOrder order;
    const char* from;
    std::vector<std::string> features;
    std::string clip, file;
  };
  const Case cases[] = {
      {OffOrder::BeforeSender, "100.64.0.8", {}, "off", "no files"},
      {OffOrder::BeforeSender, "100.64.0.6", {"clip-rules"}, "off", "no files"},
      {OffOrder::BeforeSender, "100.64.0.6", {}, "off", "no files"},
      {OffOrder::AfterSender, "100.64.0.8", {}, "only your own machines share a clipboard",
       "only your own devices can send files to this computer"},
      {OffOrder::AfterSender, "100.64.0.6", {"clip-rules"},
       "your workspace's access rules don't share copies from that computer with this one", "no files"},
      {OffOrder::AfterSender, "100.64.0.6", {}, "off", "no files"},
  };
  for (const auto& c : cases) {
    Routes r(c.order, c.order == OffOrder::BeforeSender ? "this one" : "this computer");
    r.node.clipOff = "off";
    r.node.dropsOff = "no files";
    r.node.features = c.features;
    const auto where = fmt::format("{} from {}", c.order == OffOrder::BeforeSender ? "before" : "after", c.from);
    EXPECT_EQ(r.send(Routes::post("/clip/v0", msg("hi"), c.from)).body, c.clip + "\n") << where;
    auto got = r.send(Routes::file("a.txt", "x", c.from));
    EXPECT_EQ(got.status, 403) << where;
    EXPECT_EQ(got.body, c.file + "\n") << where;
  }
  // Nobody else may drop files either, in the words of the user.
  Routes r;
  EXPECT_EQ(r.send(Routes::file("a.txt", "x", "100.64.0.8")).body, "only your own devices can send files to this one\n");
  EXPECT_TRUE(r.saved.empty());
  // An own machine's file lands under its cleaned name, from its name.
  EXPECT_EQ(r.send(Routes::file("../../etc/passwd", "file body")).status, 204);
  EXPECT_EQ(r.saved, std::vector<std::string>{"laptop " + r.dir.path() + "/passwd"});
}

// The listener follows the node's address: it binds once per address,
// closes without one, and a failed listen is tried again on the next call.
TEST(PeerListener, FollowsTheAddress) {
  Routes r;
  PeerListener ln(r.routes, logger::Logf());
  ASSERT_TRUE(ln.Follow("127.0.0.1:0"));
  const std::string bound = ln.Address();
  ASSERT_NE(bound, "");
  ASSERT_TRUE(ln.Follow("127.0.0.1:0"));
  EXPECT_EQ(ln.Address(), bound) << "the same address is kept, not bound again";

  // Over the wire: the routes answer, the gate first.
  auto c = httpc::Client::New({}).value();
  auto task = task::WithTimeout(task::Context(), 30s);
  httpc::Request q{.method = "POST", .url = "http://" + bound + "/clip/v0", .body = msg("hi")};
  auto got = c->Do(task.ctx, q);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 403);
  EXPECT_EQ(got->body, "this isn't that machine's address\n");

  // A port another holds: the failure is returned and forgotten.
  ASSERT_TRUE(ln.Follow(""));
  EXPECT_EQ(ln.Address(), "");
  PeerListener other(r.routes, logger::Logf());
  ASSERT_TRUE(other.Follow(bound));
  auto failed = ln.Follow(bound);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ln.Address(), "");
  other.Close();
  ASSERT_TRUE(ln.Follow(bound)) << "the failed address is tried again";
  EXPECT_EQ(ln.Address(), bound);
  ln.Close();
  EXPECT_EQ(ln.Address(), "");
  task.cancel();
}

}  // namespace
}  // namespace qm::drop
