#include "internal/terminal/frame.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/netio/stream.h"
#include "internal/text/text.h"

namespace qm::terminal {
namespace {

// A byte source over a buffer that hands out at most `step` bytes per call.
ByteReader over(const std::vector<std::uint8_t>& data, std::size_t step = 1 << 20) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&data, pos, step](std::span<std::uint8_t> out) -> errors::Expected<std::size_t> {
    if (*pos == data.size()) return errors::Fail(netio::EndOfStream);
    std::size_t n = std::min({out.size(), data.size() - *pos, step});
    std::memcpy(out.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

TEST(Frame, HeadAndPayloadRoundTripInPieces) {
  std::vector<std::uint8_t> wire;
  ByteWriter w = [&](std::span<const std::uint8_t> b) -> errors::Expected<void> {
    wire.insert(wire.end(), b.begin(), b.end());
    return {};
  };
  ASSERT_TRUE(WriteFrame(w, 2, Bytes("hi")));
  ASSERT_TRUE(WriteFrame(w, 5, {}));
  ASSERT_TRUE(WriteFrame(w, 3, ResizePayload(120, 40)));
  EXPECT_EQ(wire, (std::vector<std::uint8_t>{2, 0, 0, 0, 2, 'h', 'i', 5, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 120, 0, 40}));

  std::vector<std::uint8_t> buf;
  auto r = over(wire, 3);  // frames arrive split across reads
  auto a = ReadFrame(r, buf);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->type, 2);
  EXPECT_EQ(std::string(a->payload.begin(), a->payload.end()), "hi");
  auto b = ReadFrame(r, buf);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, 5);
  EXPECT_TRUE(b->payload.empty());
  auto c = ReadFrame(r, buf);
  ASSERT_TRUE(c);
  std::uint16_t cols = 0, rows = 0;
  ASSERT_TRUE(ParseResize(c->payload, cols, rows));
  EXPECT_EQ(cols, 120);
  EXPECT_EQ(rows, 40);
  auto end = ReadFrame(r, buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(netio::EndOfStream));
}

TEST(Frame, Limits) {
  std::vector<std::uint8_t> big(kMaxPayload + 1, 'x');
  struct Case {
    std::size_t size;
    bool ok;
  };
  for (auto c : {Case{kMaxPayload, true}, Case{kMaxPayload + 1, false}}) {
    SCOPED_TRACE(c.size);
    std::size_t written = 0;
    ByteWriter w = [&](std::span<const std::uint8_t> b) -> errors::Expected<void> {
      written += b.size();
      return {};
    };
    auto wr = WriteFrame(w, 2, std::span(big).first(c.size));
    EXPECT_EQ(static_cast<bool>(wr), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(wr.error().Is(ErrFrameTooLarge));
      EXPECT_EQ(written, 0u);  // nothing goes out
    }
    // The reader checks the length before it reads the payload.
    std::vector<std::uint8_t> wire = {2, static_cast<std::uint8_t>(c.size >> 24), static_cast<std::uint8_t>(c.size >> 16),
                                      static_cast<std::uint8_t>(c.size >> 8), static_cast<std::uint8_t>(c.size)};
    wire.insert(wire.end(), big.begin(), big.begin() + static_cast<long>(c.size));
    std::vector<std::uint8_t> buf;
    auto rd = ReadFrame(over(wire), buf);
    EXPECT_EQ(static_cast<bool>(rd), c.ok);
    if (c.ok) EXPECT_EQ(rd->payload.size(), c.size);
    else EXPECT_EQ(rd.error().message(), "terminal: frame too large");
  }
}

TEST(Frame, StreamEndingInsideAFrame) {
  for (std::vector<std::uint8_t> wire : {std::vector<std::uint8_t>{2, 0, 0}, std::vector<std::uint8_t>{2, 0, 0, 0, 3, 'a'}}) {
    std::vector<std::uint8_t> buf;
    auto r = ReadFrame(over(wire), buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unexpected EOF");
  }
}

TEST(Frame, AccountNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"root", true},           {"_svc", true},         {"a.b-c_d", true},     {"machine$", true},
      {std::string(32, 'a'), true}, {std::string(33, 'a'), false}, {"", false},  {"1abc", false},
      {"ro ot", false},         {"-root", false},       {"root\n", false},     {"a$b", false},
      {"$", false},             {"../etc", false},      {"r\xc3\xa9mi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidAccountName(c.name), c.ok) << text::Quote(c.name);
}

}  // namespace
}  // namespace qm::terminal
