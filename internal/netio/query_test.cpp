#include "internal/netio/query.h"
#include "internal/netio/token.h"

#include <gtest/gtest.h>

namespace qm::netio {
namespace {

TEST(QueryValue, Cases) {
  struct {
    const char* target;
    const char* name;
    const char* want;
  } cases[] = {
      {"/relay?token=ab&to=100.64.0.2", "to", "100.64.0.2"},
      {"/relay?token=ab&to=100.64.0.2", "token", "ab"},
      {"/relay?to=fd7a%3A115c%3A%3A1", "to", "fd7a:115c::1"},  // escapes decoded
      {"/x?q=a+b", "q", "a b"},
      {"/x?a=1&a=2", "a", "1"},           // the first of several
      {"/x?after=", "after", ""},         // empty value
      {"/x?wait", "wait", ""},            // no value
      {"/x?token=ab", "tok", ""},         // a prefix is another name
      {"/x?xtoken=ab", "token", ""},      // and so is a longer one
      {"/x", "token", ""},                // no query
      {"/x?a=1#token=ab", "token", ""},   // not in the fragment
      {"not a target", "a", ""},          // does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.target, c.name), c.want) << c.target << " " << c.name;
}

TEST(Token, FreshHexAndComparedWhole) {
  std::string a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(SameToken(a, a));
  std::string oneOff = a;
  oneOff[31] = oneOff[31] == '0' ? '1' : '0';
  EXPECT_FALSE(SameToken(oneOff, a));
  EXPECT_FALSE(SameToken(a.substr(0, 31), a));  // a prefix
  EXPECT_FALSE(SameToken("", ""));              // no token set matches nothing
}

}  // namespace
}  // namespace qm::netio
