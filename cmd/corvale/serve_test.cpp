// The serve command on the state directory and through a service whose
// serve routes work on a state directory of their own.
#include <gtest/gtest.h>

#include "cmd/corvale/commands.h"
#include "cmd/corvale/node_test.h"
#include "internal/client/serve/config.h"
#include "internal/daemon/fakeservice_test.h"
#include "internal/daemon/routes.h"
#include "internal/files/tempdir.h"

namespace qm::corvale {
namespace {

using Entries = std::vector<client::ServeEntry>;

const std::string kNothing =
    "This machine serves nothing. Example: quillmere serve --service=svc:web --tcp=443 127.0.0.1:8080\n";
const std::string kWebNote =
    "Serving svc:web on port 443 from 8080.\n"
    "If this machine isn't an approved host yet, approve it in the dashboard under Services.\n\n";

Outcome offline(std::vector<std::string> args, const files::TempDir& dir) {
  args.insert(args.begin(), {"serve", "--state-dir", dir / "state"});
  return runCmd(args, "127.0.0.1:1", dir / "no.token");
}

TEST(ServeCommandTest, OnTheStateDirectory) {
  files::TempDir dir;
  Outcome o = offline({}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kNothing);

  o = offline({"--service", "svc:web", "--tcp", "443", "8080"}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kWebNote +
                       "SERVICE  PORT  TARGET\n"
                       "svc:web  443   127.0.0.1:8080\n");
  o = offline({"--service=svc:api", "--tcp=80", "db.lan:8080"}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(client::LoadServeConfig(dir / "state").entries,
            (Entries{{"api", 80, "db.lan:8080"}, {"web", 443, "127.0.0.1:8080"}}));

  o = offline({"status"}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "SERVICE  PORT  TARGET\n"
            "svc:api  80    db.lan:8080\n"
            "svc:web  443   127.0.0.1:8080\n");

  // off removes without the serving note.
  o = offline({"--service=svc:api", "--tcp=80", "off"}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "SERVICE  PORT  TARGET\nsvc:web  443   127.0.0.1:8080\n");
  o = offline({"--service=svc:web", "--tcp=443", "off"}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kNothing);
}

TEST(ServeCommandTest, RefusesIncompleteAndInvalidChanges) {
  files::TempDir dir;
  const std::vector<std::string> incomplete[] = {
      {"--service=svc:web"},
      {"--service=svc:web", "--tcp=443"},
      {"--tcp=443", "8080"},
      {"--service=svc:web", "8080"},
      {"--service=svc:web", "--tcp=443", "8080", "extra"},
      {"status", "now"},
      {"list"},
  };
  for (const auto& args : incomplete) {
    Outcome o = offline(args, dir);
    EXPECT_EQ(o.status, 1) << args[0];
    EXPECT_TRUE(o.err.starts_with("Usage:\n  quillmere serve --service=svc:NAME --tcp=PORT TARGET   (TARGET: a local "
                                  "port or host:port)\n  quillmere serve --service=svc:NAME --tcp=PORT off\n  quillmere "
                                  "serve status\n\n  -service"))
        << o.err;
    EXPECT_TRUE(o.err.ends_with("quillmere: need --service, --tcp and a target (or off)\n")) << o.err;
  }
  const struct {
    std::vector<std::string> args;
    std::string err;
  } invalid[] = {
      {{"--service=svc:a.b", "--tcp=443", "8080"}, "quillmere: --service must look like svc:web\n"},
      {{"--service=svc:web", "--tcp=70000", "8080"}, "quillmere: --tcp must be a port, like 443\n"},
      {{"--service=svc:web", "--tcp=-443", "8080"}, "quillmere: --tcp must be a port, like 443\n"},
      {{"--service=svc:web", "--tcp=443", "8080x"}, "quillmere: target \"8080x\" must be a port or host:port\n"},
      {{"--service=svc:web", "--tcp=443", "h:99999"}, "quillmere: target port \"99999\" is invalid\n"},
      {{"--service=svc:web", "--tcp=web", "8080"}, ""},  // a flag error: status 2
  };
  for (const auto& c : invalid) {
    Outcome o = offline(c.args, dir);
    if (c.err.empty()) {
      EXPECT_EQ(o.status, 2) << c.args[1];
      continue;
    }
    EXPECT_EQ(o.status, 1) << c.args[1];
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "state/serve.json"));

  Outcome help = offline({"-h"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.starts_with("Usage:\n  quillmere serve")) << help.err;
}

// The service's own serve routes on a state directory of the test's.
class ServeService : public daemon::FakeService {
 public:
  std::shared_ptr<daemon::ServeConfig> real = daemon::StateDirServe(*this);
  errors::Expected<jsonx::Raw> Entries() override { return real->Entries(); }
  errors::Expected<jsonx::Raw> ApplyServe(const daemon::ServeRequest& req) override { return real->ApplyServe(req); }
};

TEST(ServeCommandTest, ThroughTheService) {
  files::TempDir dir;
  ServeService svc;
  svc.stateDir = dir / "service";
  std::filesystem::create_directories(svc.stateDir);
  daemon::Running api = daemon::serve(svc, dir / "localapi.token");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "serve");
    return runCmd(args, api.addr, dir / "localapi.token");
  };

  Outcome o = run({"--service", "SVC:Web", "--tcp", "443", "8080"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Serving svc:SVC:Web on port 443 from 8080.\n"
            "If this machine isn't an approved host yet, approve it in the dashboard under Services.\n\n"
            "SERVICE  PORT  TARGET\n"
            "svc:web  443   127.0.0.1:8080\n");
  EXPECT_EQ(client::LoadServeConfig(svc.stateDir).entries, (Entries{{"web", 443, "127.0.0.1:8080"}}));
  o = run({"status"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "SERVICE  PORT  TARGET\nsvc:web  443   127.0.0.1:8080\n");

  // The service's refusal comes back unchanged, and there is no fallback
  // to a state directory.
  o = run({"--service", "svc:web", "--tcp", "443", "8080x"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "quillmere: target \"8080x\" must be a port or host:port\n");

  // --state-dir takes the command off the service.
  o = runCmd({"serve", "--state-dir", dir / "own", "status"}, api.addr, dir / "localapi.token");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kNothing);

  o = run({"--service", "svc:web", "--tcp", "443", "off"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kNothing);
  api.cancel();
  (void)api.done.get();
}

}  // namespace
}  // namespace qm::corvale
