#include "internal/client/engine/connector.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/clock/clock.h"

namespace qm::client {
namespace {

using namespace std::chrono_literals;
using netaddr::Addr;
using Addrs = std::vector<Addr>;
using Texts = std::vector<std::string>;

Addr ip(std::string_view s) { return *Addr::Parse(s); }

// Addresses 203.0.<hi>.<lo> for n in [from, from+count).
Addrs block(int from, int count) {
  Addrs out;
  for (int n = from; n < from + count; ++n) {
    out.push_back(Addr::V4(203, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xff), 1));
  }
  return out;
}

// The system's answers, the router's set, and a connector over both on a
// fake clock.
struct fixture {
  clock::FakeClock clk;
  logger::Recorder log;
  std::shared_ptr<task::Signal> notify = std::make_shared<task::Signal>();

  std::mutex mu;
  std::map<std::string, errors::Expected<Addrs>> answers;
  std::map<std::string, int> asked;
  std::set<Addr> router;
  bool refuse = false;  // the router says the tunnel isn't running
  int disabled = 0;

  std::unique_ptr<connector> c;

  fixture() {
    c = std::make_unique<connector>(connector::Hooks{
        .iface = "qm0",
        .logf = log.logf(),
        .notify = notify,
        .clk = &clk,
        .resolve = [this](const task::Context&, const std::string& name) -> errors::Expected<Addrs> {
          std::lock_guard l(mu);
          asked[name]++;
          auto it = answers.find(name);
          if (it == answers.end()) return errors::Fail("no such host");
          return it->second;
        },
        .enable = [this](const std::string& iface, const Addrs& addrs) -> errors::Expected<void> {
          std::lock_guard l(mu);
          EXPECT_EQ(iface, "qm0");
          if (refuse) return errors::Fail("the tunnel isn't running");
          router = std::set<Addr>(addrs.begin(), addrs.end());
          return {};
        },
        .add = [this](const Addrs& addrs) -> errors::Expected<void> {
          std::lock_guard l(mu);
          if (refuse) return errors::Fail("the tunnel isn't running");
          router.insert(addrs.begin(), addrs.end());
          return {};
        },
        .disable = [this] {
          std::lock_guard l(mu);
          router.clear();
          disabled++;
        },
    });
  }
  ~fixture() { c->close(); }

  void answer(const std::string& name, errors::Expected<Addrs> a) {
    std::lock_guard l(mu);
    answers.insert_or_assign(name, std::move(a));
  }
  std::set<Addr> routed() {
    std::lock_guard l(mu);
    return router;
  }
  int lookups(const std::string& name) {
    std::lock_guard l(mu);
    return asked[name];
  }
  // Starts (or changes) the applications and waits for the task to be idle.
  void set(std::vector<AppConnector> apps) {
    c->set(apps);
    ASSERT_TRUE(clk.WaitForWaiters(1));
  }
  // One resolving tick.
  void tick() {
    clk.Advance(connector::kResolveEvery);
    ASSERT_TRUE(clk.WaitForWaiters(1));
  }
};

TEST(Connector, ResolvesEveryMinuteAllowsAndReports) {
  fixture f;
  f.answer("corp.example", Addrs{ip("203.0.113.2"), ip("10.0.0.5"), ip("203.0.113.1"), ip("203.0.113.2")});
  f.answer("wiki.example", Addrs{ip("::ffff:198.51.100.7"), ip("100.64.0.9")});
  f.set({{.id = "a1", .name = "Corp", .domains = {"*.corp.example", "wiki.example"}},
         {.id = "a2", .name = "Broken", .domains = {"down.example"}}});
  EXPECT_TRUE(f.log.Contains("app connector: forwarding traffic for 2 app(s)"));
  EXPECT_TRUE(f.log.Contains("app connector: resolve down.example: no such host"));
  // Private, mesh and duplicate addresses never pass; mapped ones count as IPv4.
  EXPECT_EQ(f.routed(), (std::set<Addr>{ip("198.51.100.7"), ip("203.0.113.1"), ip("203.0.113.2")}));
  EXPECT_EQ(f.c->forwarding(), (Addrs{ip("198.51.100.7"), ip("203.0.113.1"), ip("203.0.113.2")}));
  EXPECT_TRUE(f.notify->TryReceive());
  EXPECT_TRUE(f.c->changed());

  // An application whose lookups all failed is reported with no names.
  appAddrReport want = {{"a1", {{"corp.example", {"203.0.113.1", "203.0.113.2"}}, {"wiki.example", {"198.51.100.7"}}}},
                        {"a2", {}}};
  EXPECT_EQ(f.c->appAddrs(), want);
  EXPECT_FALSE(f.c->changed());
  EXPECT_EQ(f.c->appAddrs(), appAddrReport{}) << "nothing new within a minute";

  // The same map again (another display name) changes nothing.
  int before = f.lookups("corp.example");
  auto lines = f.log.Lines().size();
  f.c->set({{.id = "a1", .name = "Renamed", .domains = {"*.corp.example", "wiki.example"}},
            {.id = "a2", .name = "Broken", .domains = {"down.example"}}});
  EXPECT_EQ(f.log.Lines().size(), lines);

  // Not before the minute is up; then again, and without news the report
  // comes only because a minute has passed.
  f.clk.Advance(connector::kResolveEvery - 1ns);
  EXPECT_EQ(f.lookups("corp.example"), before);
  f.clk.Advance(1ns);
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  EXPECT_EQ(f.lookups("corp.example"), before + 1);
  EXPECT_FALSE(f.c->changed());
  EXPECT_EQ(f.c->appAddrs(), want);

  // A changed answer is news, and the router follows it.
  f.answer("corp.example", Addrs{ip("203.0.113.3")});
  f.tick();
  EXPECT_TRUE(f.c->changed());
  EXPECT_EQ(f.routed(), (std::set<Addr>{ip("198.51.100.7"), ip("203.0.113.3")}));
  EXPECT_EQ(f.c->appAddrs()["a1"]["corp.example"], Texts{"203.0.113.3"});
}

TEST(Connector, LearnsNamesFromQueries) {
  fixture f;
  f.answer("corp.example", Addrs{ip("203.0.113.1")});
  f.answer("git.corp.example", Addrs{ip("203.0.113.9"), ip("203.0.113.1")});
  f.answer("lan.corp.example", Addrs{ip("10.1.2.3")});
  f.answer("other.example", Addrs{ip("203.0.113.50")});

  // Stopped: nothing is handled, nor claimed.
  EXPECT_FALSE(f.c->learn(task::Context(), "git.corp.example").second);
  EXPECT_FALSE(f.c->claims("git.corp.example"));

  f.set({{.id = "a1", .domains = {"*.corp.example"}}});
  (void)f.c->appAddrs();
  EXPECT_FALSE(f.c->learn(task::Context(), "other.example").second) << "under no application's domain";
  // What learn takes is known without a lookup.
  int before = f.lookups("git.corp.example");
  EXPECT_TRUE(f.c->claims("git.corp.example"));
  EXPECT_TRUE(f.c->claims("corp.example"));
  EXPECT_FALSE(f.c->claims("other.example"));
  EXPECT_EQ(f.lookups("git.corp.example"), before);

  // The new address is let through before the answer leaves.
  auto [addrs, handled] = f.c->learn(task::Context(), "git.corp.example");
  EXPECT_TRUE(handled);
  EXPECT_EQ(addrs, (Addrs{ip("203.0.113.1"), ip("203.0.113.9")}));
  EXPECT_EQ(f.routed(), (std::set<Addr>{ip("203.0.113.1"), ip("203.0.113.9")}));
  EXPECT_TRUE(f.c->changed());
  EXPECT_TRUE(f.notify->TryReceive());

  // Only private addresses: handled with none, nothing allowed, but the
  // name is learned (with an empty list) and reported.
  auto priv = f.c->learn(task::Context(), "lan.corp.example");
  EXPECT_TRUE(priv.second);
  EXPECT_TRUE(priv.first.empty());
  EXPECT_EQ(f.routed().size(), 2u);
  appAddrReport want = {{"a1",
                         {{"corp.example", {"203.0.113.1"}},
                          {"git.corp.example", {"203.0.113.1", "203.0.113.9"}},
                          {"lan.corp.example", {}}}}};
  EXPECT_EQ(f.c->appAddrs(), want);

  // The same answer again within the hour is no news.
  f.clk.Advance(10min);
  EXPECT_TRUE(f.c->learn(task::Context(), "git.corp.example").second);
  EXPECT_FALSE(f.c->changed());

  // A failed lookup: handled, empty, nothing recorded.
  auto failed = f.c->learn(task::Context(), "gone.corp.example");
  EXPECT_TRUE(failed.second);
  EXPECT_TRUE(failed.first.empty());
  EXPECT_FALSE(f.c->changed());

  // An hour after its last query a learned name expires with the next
  // resolving pass; lan.corp.example, asked 10 minutes earlier, goes first.
  f.clk.Advance(50min + 1s);  // the task's ticks came due on the way
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.tick();  // one pass surely after the hour
  EXPECT_TRUE(f.c->changed());
  auto r = f.c->appAddrs();
  EXPECT_FALSE(r["a1"].contains("lan.corp.example"));
  EXPECT_TRUE(r["a1"].contains("git.corp.example"));
  f.clk.Advance(10min);
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.tick();
  EXPECT_EQ(f.routed(), (std::set<Addr>{ip("203.0.113.1")}));
  EXPECT_EQ(f.c->appAddrs(), (appAddrReport{{"a1", {{"corp.example", {"203.0.113.1"}}}}}));
}

TEST(Connector, ReportKeepsLearnedNamesUnder512Addresses) {
  struct tc {
    int resolved;
    Texts want;  // learned names reported
  } cases[] = {
      {600, {}},
      {500, {"b.big.example"}},  // 13 do not fit after 500, 12 do
      {400, {"a.big.example", "b.big.example"}},
  };
  for (const auto& c : cases) {
    fixture f;
    f.answer("big.example", block(0, c.resolved));
    f.answer("b.big.example", block(1000, 12));
    f.answer("a.big.example", block(2000, 13));
    f.set({{.id = "a1", .domains = {"*.big.example"}}});
    ASSERT_TRUE(f.c->learn(task::Context(), "b.big.example").second);
    f.clk.Advance(1s);  // a is the newest
    ASSERT_TRUE(f.c->learn(task::Context(), "a.big.example").second);
    auto r = f.c->appAddrs();
    EXPECT_EQ(r["a1"]["big.example"].size(), static_cast<std::size_t>(c.resolved)) << "resolved names are whole";
    Texts learned;
    for (const auto& [name, list] : r["a1"]) {
      if (name != "big.example") learned.push_back(name);
    }
    EXPECT_EQ(learned, c.want) << c.resolved;
  }
}

TEST(Connector, RouterRefusalAndStop) {
  fixture f;
  f.answer("x.example", Addrs{ip("203.0.113.1")});
  f.answer("y.x.example", Addrs{ip("203.0.113.2")});
  {
    std::lock_guard l(f.mu);
    f.refuse = true;
  }
  f.set({{.id = "a1", .domains = {"*.x.example"}}});
  EXPECT_TRUE(f.log.Contains("app connector: the tunnel isn't running"));
  EXPECT_EQ(f.c->appAddrs(), appAddrReport{}) << "nothing resolved is kept while the router refuses";
  auto r = f.c->learn(task::Context(), "y.x.example");
  EXPECT_TRUE(r.second);
  EXPECT_EQ(r.first, Addrs{ip("203.0.113.2")});
  EXPECT_TRUE(f.log.Contains("app connector: allow y.x.example: the tunnel isn't running"));
  EXPECT_FALSE(f.c->changed());

  // The next pass tries again.
  {
    std::lock_guard l(f.mu);
    f.refuse = false;
  }
  f.tick();
  EXPECT_EQ(f.routed(), (std::set<Addr>{ip("203.0.113.1")}));
  EXPECT_EQ(f.c->appAddrs(), (appAddrReport{{"a1", {{"x.example", {"203.0.113.1"}}}}}));

  // An empty list stops the task and empties the router's set, once.
  f.c->set({});
  EXPECT_TRUE(f.log.Contains("app connector: stopped"));
  {
    std::lock_guard l(f.mu);
    EXPECT_EQ(f.disabled, 1);
  }
  EXPECT_TRUE(f.routed().empty());
  EXPECT_EQ(f.c->appAddrs(), appAddrReport{});
  EXPECT_FALSE(f.c->learn(task::Context(), "y.x.example").second);
  auto lines = f.log.Lines().size();
  f.c->set({});
  EXPECT_EQ(f.log.Lines().size(), lines);
  EXPECT_EQ(f.clk.Waiters(), 0u);
}

}  // namespace
}  // namespace qm::client
