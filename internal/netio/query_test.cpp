#include "internal/netio/query.h"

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

}  // namespace
}  // namespace qm::netio
