#include "internal/cli/align.h"

#include <gtest/gtest.h>

namespace qm::cli {
namespace {

TEST(AlignColumnsTest, PadsEveryColumnButTheLast) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"no tabs\n", "no tabs\n"},
      {"a\tbb\tc\nccc\td\te\n", "a    bb  c\nccc  d   e\n"},
      // Widths count characters, not bytes.
      {"é\tx\nab\ty\n", "é   x\nab  y\n"},
      // A blank line ends the block: the rows below align on their own.
      {"\nADDRESS\tNAME\n100.64.0.1\tmac\n", "\nADDRESS     NAME\n100.64.0.1  mac\n"},
      {"long-cell\tx\n\nb\ty\n", "long-cell  x\n\nb  y\n"},
      // A line with fewer cells ends only the columns it lacks.
      {"a\tb\tc\naaaa\tb\nx\tbbbbb\tc\n", "a     b  c\naaaa  b\nx     bbbbb  c\n"},
      // An empty cell is padded too; an unterminated last line stays so.
      {"\tx\nabc\ty", "     x\nabc  y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlignColumns(c.in), c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace qm::cli
