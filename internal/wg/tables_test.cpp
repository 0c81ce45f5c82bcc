#include <gtest/gtest.h>

#include "internal/wg/allowedips.h"
#include "internal/wg/replay.h"

namespace qm::wg {
namespace {

TEST(ReplayFilter, Window) {
  constexpr std::uint64_t limit = ~std::uint64_t(0) - 8192;
  const std::uint64_t W = ReplayFilter::WindowSize;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // Each row is one packet in arrival order.
  const Step steps[] = {
      {0, true},   {0, false},  {1, true},  {1, false},  {3, true},     {2, true},          {2, false},
      {W + 3, true}, {3, false} /* seen */, {4, true} /* inside the window, not seen */, {2, false} /* fell out */,
      {W + 2, true}, {W + 2, false}, {W + 1000, true}, {W + 999, true}, {W + 3, false}, {limit, false},
      {limit - 1, true}, {limit - 1, false}, {W + 1000, false}};
  ReplayFilter f;
  int row = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(f.Accept(s.counter, limit), s.accepted) << "row " << row << " counter " << s.counter;
    row++;
  }
}

TEST(ReplayFilter, LongJumpClearsOldBits) {
  ReplayFilter f;
  for (std::uint64_t i = 0; i < 3000; i++) ASSERT_TRUE(f.Accept(i, ~0ULL));
  // Jump far ahead; counters just below the new top were never seen.
  ASSERT_TRUE(f.Accept(100000, ~0ULL));
  for (std::uint64_t i = 100000 - ReplayFilter::WindowSize; i < 100000; i += 97) EXPECT_TRUE(f.Accept(i, ~0ULL)) << i;
}

netaddr::Prefix P(std::string_view s) { return *netaddr::Prefix::Parse(s); }
netaddr::Addr A(std::string_view s) { return *netaddr::Addr::Parse(s); }

TEST(AllowedIPs, LongestPrefixWins) {
  AllowedIPs<int> t;
  t.Insert(P("0.0.0.0/0"), 1);
  t.Insert(P("10.0.0.0/8"), 2);
  t.Insert(P("10.1.0.0/16"), 3);
  t.Insert(P("10.1.2.3/32"), 4);
  t.Insert(P("::/0"), 5);
  t.Insert(P("fd7a:115c::/32"), 6);
  t.Insert(P("fd7a:115c:a1e0::1/128"), 7);
  t.Insert(P("fd7a:115c:a1e0:ab12::/64"), 8);
  t.Insert(P("192.168.7.77/24"), 9);  // host bits are ignored
  struct Case {
    const char* addr;
    int want;
  } cases[] = {
      {"10.1.2.3", 4}, {"10.1.2.4", 3}, {"10.2.0.1", 2}, {"11.0.0.1", 1}, {"192.168.7.1", 9},
      {"fd7a:115c:a1e0::1", 7}, {"fd7a:115c:a1e0::2", 6}, {"fd7a:115c:a1e0:ab12::99", 8}, {"2001:db8::1", 5},
      {"::ffff:10.1.2.3", 5},  // a mapped address is IPv6
  };
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(A(c.addr)), c.want) << c.addr;

  // A prefix moves to its last owner; removal by owner leaves others alone.
  t.Insert(P("10.1.0.0/16"), 2);
  EXPECT_EQ(t.Lookup(A("10.1.2.4")), 2);
  t.RemoveByValue(2);
  EXPECT_EQ(t.Lookup(A("10.1.2.4")), 1);
  EXPECT_EQ(t.Lookup(A("10.1.2.3")), 4);
  t.Remove(P("10.1.2.3/32"), 9);  // not its owner: stays
  EXPECT_EQ(t.Lookup(A("10.1.2.3")), 4);
  t.Remove(P("10.1.2.3/32"), 4);
  EXPECT_EQ(t.Lookup(A("10.1.2.3")), 1);

  AllowedIPs<int> empty;
  EXPECT_EQ(empty.Lookup(A("10.0.0.1")), 0);
}

TEST(AllowedIPs, EntriesListsAPeersPrefixesInOrder) {
  AllowedIPs<int> t;
  for (auto s : {"fd00::/8", "10.9.0.0/16", "10.1.0.0/16", "10.0.0.1/32", "100.64.0.0/10"}) t.Insert(P(s), 1);
  t.Insert(P("10.2.0.0/16"), 2);
  std::vector<std::string> got;
  for (auto& p : t.Entries(1)) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"100.64.0.0/10", "10.1.0.0/16", "10.9.0.0/16", "10.0.0.1/32", "fd00::/8"}));
}

TEST(AllowedIPs, APrefixThatMovesBelongsToItsNewHolderOnly) {
  AllowedIPs<int> t;
  t.Insert(P("10.1.0.0/16"), 1);
  t.Insert(P("10.2.0.0/16"), 1);
  t.Insert(P("10.1.9.9/16"), 2);  // the same prefix once masked: it moves to 2
  t.Insert(P("10.2.0.0/16"), 1);  // again for the same holder: still one entry
  EXPECT_EQ(t.Entries(1), std::vector<netaddr::Prefix>{P("10.2.0.0/16")});
  EXPECT_EQ(t.Entries(2), std::vector<netaddr::Prefix>{P("10.1.0.0/16")});
  t.Remove(P("10.1.0.0/16"), 1);  // not 1's any more: stays
  t.RemoveByValue(1);
  EXPECT_EQ(t.Lookup(*netaddr::Addr::Parse("10.1.2.3")), 2);
  EXPECT_EQ(t.Lookup(*netaddr::Addr::Parse("10.2.2.3")), 0);
  EXPECT_TRUE(t.Entries(1).empty());
  t.Remove(P("10.1.0.0/16"), 2);
  EXPECT_TRUE(t.Entries(2).empty());
  EXPECT_EQ(t.Lookup(*netaddr::Addr::Parse("10.1.2.3")), 0);
}

}  // namespace
}  // namespace qm::wg
