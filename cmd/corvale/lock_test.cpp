// The lock command against a local API whose device signing the test
// scripts.
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/corvale/dispatch.h"
#include "internal/client/records/lockview.h"
#include "internal/daemon/fakeservice_test.h"
#include "internal/files/tempdir.h"
#include "internal/jsonx/jsonx.h"

namespace qm::corvale {
namespace {

class LockService : public daemon::FakeService {
 public:
  client::LockStatus status;
  daemon::LockResult answer;  // what the changes give
  std::vector<std::string> got;

  errors::Expected<jsonx::Raw> GetLock(const task::Context&) override {
    return jsonx::Raw{jsonx::Marshal(status).value()};
  }
  InitResult LockInit(const task::Context&, const std::vector<std::string>& keys,
                      const std::vector<std::string>& machines) override {
    got.push_back("init " + jsonx::Marshal(keys).value() + " " + jsonx::Marshal(machines).value());
    return init;
  }
  errors::Expected<std::vector<std::string>> LockChangeKeys(const task::Context&, const std::vector<std::string>& keys,
                                                            bool remove) override {
    got.push_back(std::string(remove ? "remove " : "add ") + jsonx::Marshal(keys).value());
    return answer.unsignedDevices;
  }
  errors::Expected<std::vector<std::string>> LockSign(const task::Context&,
                                                      const std::vector<std::string>& machines) override {
    got.push_back("sign " + jsonx::Marshal(machines).value());
    return answer.signedDevices;
  }
  errors::Expected<void> LockDisable(const task::Context&, const std::string& secret) override {
    got.push_back("disable " + secret);
    return {};
  }
};

struct LockFixture {
  files::TempDir dir;
  LockService svc;
  daemon::Running api;
  LockFixture() { api = daemon::serve(svc, dir / "localapi.token"); }
  ~LockFixture() {
    api.cancel();
    (void)api.done.get();
  }
  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome run(const std::vector<std::string>& args, unsigned euid = 0, const std::string& input = "") {
    std::ostringstream out, err;
    std::istringstream in(input);
    Env env{out, err, logger::Logf(), [](std::string_view) { return std::string(); }};
    env.api.Addr = api.addr;
    env.api.TokenPath = dir / "localapi.token";
    env.sys.euid = [euid] { return euid; };
    env.in = &in;
    std::vector<std::string> all = {"lock"};
    all.insert(all.end(), args.begin(), args.end());
    int status = Main(env, all);
    return {status, out.str(), err.str()};
  }
};

client::LockStatus onStatus() {
  return {.enabled = true,
          .trusted = {{.key = "lk:AAA", .machineId = "n1", .machine = "laptop"}, {.key = "lk:BBB"}},
          .machines = {{.id = "n1", .name = "laptop", .clientVersion = "0.8.23", .enforces = true},
                       {.id = "n2", .name = "nas", .clientVersion = "0.7.1", .shared = true},
                       {.id = "n3", .name = "phone", .clientVersion = "0.8.23", .enforces = true}},
          .waiting = {"nas", "phone"},
          .minVersion = "0.8.0",
          .key = "lk:CCC",
          .selfName = "desk",
          .behind = true};
}

TEST(LockCommandTest, RefusalsSendNothing) {
  LockFixture f;
  const std::string usage =
      "quillmere: usage: quillmere lock status\n       quillmere lock init [--yes] [lk:... more keys to trust]\n"
      "       quillmere lock add lk:...\n       quillmere lock remove lk:...\n       quillmere lock sign "
      "<device>...\n       quillmere lock disable <disablement secret>\n";
  struct Case {
    std::vector<std::string> args;
    unsigned euid;
    std::string err;
  };
  const Case cases[] = {
      {{"status", "extra"}, 0, usage},
      {{"sign"}, 0, usage},
      {{"disable"}, 0, usage},
      {{"disable", "a", "b"}, 0, usage},
      {{"add"}, 0, usage},
      {{"rotate"}, 0, usage},
      {{"disable", "MY-SECRET"}, 501, "quillmere: run it with sudo: `sudo quillmere lock disable <secret>`\n"},
      {{"sign", "nas", "phone"}, 501, "quillmere: run it with sudo: `sudo quillmere lock sign nas phone`\n"},
      {{"remove", "lk:A", "lk:B"}, 501, "quillmere: run it with sudo: `sudo quillmere lock remove lk:A lk:B`\n"},
      {{"init", "--yes", "lk:A"}, 501, "quillmere: run it with sudo: `sudo quillmere lock init`\n"},
  };
  for (const auto& c : cases) {
    auto o = f.run(c.args, c.euid);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_TRUE(f.svc.got.empty());
}

TEST(LockCommandTest, StatusOnAndOff) {
  LockFixture f;
  f.svc.status = onStatus();
  auto o = f.run({});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Device signing is on: your devices only connect to devices a trusted device signed.\n"
            "This device's lock key: lk:CCC (not trusted)\n"
            "This device hasn't taken the workspace's latest change yet (`quillmere status` says if it refused one).\n"
            "This device isn't signed yet: locked devices won't connect to it. On a trusted device, run:\n"
            "  quillmere lock sign desk\n"
            "\nTrusted keys:\n"
            "  lk:AAA  laptop\n"
            "  lk:BBB  a device not in this list (or one before 0.8.0)\n"
            "\nWaiting for a signature (locked devices don't connect to them):\n"
            "  nas\n  phone\n"
            "Sign them on a trusted device: quillmere lock sign nas phone\n"
            "\nThese run a version before 0.8.0 and connect to every device, signed or not, until they update: nas "
            "(0.7.1)\n");

  f.svc.status = {.disabled = true, .key = "lk:CCC"};
  o = f.run({"status"}, 501);
  EXPECT_EQ(o.out,
            "Device signing is off (it was turned off with a disablement secret).\n"
            "This device's lock key: lk:CCC\n"
            "Turn it on with `quillmere lock init` (as an administrator) on one of your own computers.\n");
}

TEST(LockCommandTest, InitAsksShowsTheSecretsAndSignsWhatItShowed) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool proceeds;
  };
  const Case cases[] = {
      {{"init"}, "Y\n", true},
      {{"init"}, "  yes \n", true},
      {{"init"}, "\n", false},
      {{"init"}, "", false},
      {{"init", "--yes", "lk:EXTRA"}, "", true},
  };
  for (const auto& c : cases) {
    LockFixture f;
    f.svc.status = onStatus();
    f.svc.status.enabled = false;
    f.svc.init = {.secrets = {"SECRET1", "SECRET2"}, .signedDevices = {"laptop", "nas", "phone"}};
    auto o = f.run(c.args, 0, c.input);
    bool extra = c.args.size() == 3;
    std::string shown = "Device signing: your devices will only connect to devices a trusted device signed.\n"
                        "This device's lock key becomes the first trusted one: lk:CCC\n" +
                        std::string(extra ? "Also trusted: lk:EXTRA\n" : "") +
                        "\nThese devices will be signed now, as they are:\n"
                        "  laptop\n"
                        "  nas (shared with you) (runs 0.7.1: connects to every device until it updates to 0.8.0)\n"
                        "  phone\n" +
                        std::string(extra ? "" : "\nSign them and turn device signing on? [y/N] ");
    if (!c.proceeds) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, "quillmere: nothing changed\n");
      EXPECT_EQ(o.out, shown);
      EXPECT_TRUE(f.svc.got.empty());
      continue;
    }
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(f.svc.got, std::vector<std::string>{std::string("init ") + (extra ? R"(["lk:EXTRA"])" : "[]") +
                                                  R"( ["n1","n2","n3"])"});
    EXPECT_EQ(o.out, shown +
                         "\nDevice signing is on. Signed: laptop, nas, phone.\n"
                         "\nYour disablement secrets, shown only this once. Keep them somewhere safe and apart (a "
                         "password manager, a printout):\n\n  SECRET1\n  SECRET2\n"
                         "\nIf every trusted device is lost, any device turns device signing off with one:\n"
                         "  quillmere lock disable <secret>\n"
                         "\nA new device joins unsigned: sign it here with `quillmere lock sign <name>`.\n"
                         "Add another trusted device (so losing this one isn't a problem): run `quillmere lock "
                         "status` there for its key, then `quillmere lock add <key>` here.\n");
  }

  // A partly failed init shows everything, then fails with the service's text.
  LockFixture f;
  f.svc.init = {.secrets = {"S1", "S2"}, .error = errors::Errorf("signing nas: coordinator: down (HTTP 502)")};
  auto o = f.run({"init", "--yes"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("  S1\n  S2\n"), std::string::npos);
  EXPECT_NE(o.out.find("Add another trusted device"), std::string::npos);
  EXPECT_EQ(o.err, "quillmere: signing nas: coordinator: down (HTTP 502)\n");

  f.svc.status.enabled = true;
  o = f.run({"init", "--yes"});
  EXPECT_EQ(o.err, "quillmere: device signing is already on in this workspace (`quillmere lock status`)\n");
}

TEST(LockCommandTest, ChangesPrintTheirResults) {
  LockFixture f;
  f.svc.answer = {.signedDevices = {"nas"}, .unsignedDevices = {"nas", "phone"}};
  struct Case {
    std::vector<std::string> args;
    std::string call, out;
  };
  const Case cases[] = {
      {{"add", "lk:A"}, R"(add ["lk:A"])", "Trusted: lk:A. That device can now sign devices and change who's trusted.\n"},
      {{"remove", "lk:A"}, R"(remove ["lk:A"])",
       "No longer trusted: lk:A.\nThese devices were signed with it and now need signing again, or no locked device "
       "connects to them:\n  quillmere lock sign nas phone\n"},
      {{"sign", "nas"}, R"(sign ["nas"])", "Signed: nas. Your devices connect to them within a few seconds.\n"},
      {{"disable", "S1"}, "disable S1",
       "Device signing is off: your devices connect to every device in the workspace again. That secret won't work "
       "again.\n"},
  };
  for (const auto& c : cases) {
    f.svc.got.clear();
    auto o = f.run(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(f.svc.got, std::vector<std::string>{c.call});
    EXPECT_EQ(o.out, c.out);
  }
}

}  // namespace
}  // namespace qm::corvale
