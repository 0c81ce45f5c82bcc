#include "internal/text/text.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85|\xc2\xa0|\xe2\x80\x8b|\xe2\x80\xa8|\xef\xbb\xbf", R"("\u0085|\u00a0|\u200b|\u2028|\ufeff")"},
      {"\xf3\xa0\x80\x81|\xf4\x8f\xbf\xbf", R"("\U000e0001|\U0010ffff")"},
      {"bad\xff|\xc3|\xed\xa0\x80", R"("bad\xff|\xc3|\xed\xa0\x80")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(TextTest, Escape) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"laptop-7 (Linux 6.1)", "laptop-7 (Linux 6.1)"},
      {R"(C:\Users "x")", R"(C:\Users "x")"},  // backslash and quote stay
      {"a\nb\tc\r", R"(a\nb\tc\r)"},
      {"\x1b[31mred\x1b[0m\x7f", R"(\x1b[31mred\x1b[0m\x7f)"},
      {"h\xc3\xa9 \xe2\x82\xac", "h\xc3\xa9 \xe2\x82\xac"},
      {"\xc2\x9b" "2J|\xe2\x80\xae" "evil|\xe2\x80\xa8", R"(\u009b2J|\u202eevil|\u2028)"},  // C1 CSI, bidi, line separator
      {"bad\xff\x9b", R"(bad\xff\x9b)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Escape(in), want) << want;
  // As a formatting argument, the value's own format options apply first.
  EXPECT_EQ(fmt::format("[{:>4}] {}", Escaped(std::string("\n")), Escaped("x\ty")), "[   \\n] x\\ty");
}

TEST(TextTest, FormatDuration) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2us, "2\u00b5s"},
      {300ms, "300ms"},
      {2200us, "2.2ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {12min, "12m0s"},
      {1h + 5min, "1h5m0s"},
      {-(1h + 1ns), "-1h0m0.000000001s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(TextTest, ParseDuration) {
  const std::pair<std::string, std::chrono::nanoseconds> good[] = {
      {"0", 0ns},           {"-0", 0ns},         {"300ms", 300ms},      {"1.5s", 1500ms},     {"+2h45m", 165min},
      {"-1.5h", -90min},    {"1h5m0s", 65min},   {".5us", 500ns},       {"1\u00b5s", 1us},    {"1\u03bcs", 1us},
      {"3.000000001s", 3s + 1ns},                {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds::min()},
  };
  for (const auto& [text, want] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().message();
    EXPECT_EQ(*d, want) << text;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9999999999999999999h", R"(time: invalid duration "9999999999999999999h")"},
  };
  for (const auto& [text, want] : bad) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().message(), want);
  }
}

TEST(TextTest, ValidUTF8) {
  EXPECT_EQ(ValidUTF8("ok \xf0\x9f\x98\x80 \xe2\x82\xac"), "ok \xf0\x9f\x98\x80 \xe2\x82\xac");
  // Each offending byte becomes one U+FFFD: above U+10FFFF, overlong, truncated.
  EXPECT_EQ(ValidUTF8("\xf4\x90\x80\x80|\xc0\xaf|\xe2\x82"),
            "\uFFFD\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD");
}

TEST(TextTest, TrimSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},   // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {" \xff ", "\xff"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

}  // namespace
}  // namespace qm::text
