#include "internal/text/pathsegment.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(PathSegment, EscapesAllButUnreservedAndSubDelimitersAndReadsBack) {
  struct Case {
    std::string raw, escaped;
  } cases[] = {
      {"r/1", "r%2F1"},
      {"a b?c#d%", "a%20b%3Fc%23d%25"},
      {"-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.raw), c.escaped) << c.raw;
    EXPECT_EQ(UnescapePathSegment(c.escaped), c.raw) << c.escaped;
  }
  EXPECT_EQ(UnescapePathSegment("%e2%82%ac"), "\xe2\x82\xac") << "lower-case digits";
  for (const char* bad : {"%", "%2", "a%2", "%zz", "%2g"}) EXPECT_EQ(UnescapePathSegment(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qm::text
