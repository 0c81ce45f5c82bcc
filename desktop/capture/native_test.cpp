#include "desktop/capture/native.h"

#include <gtest/gtest.h>

#include "desktop/capture/x11.h"

namespace qm::capture {
namespace {

TEST(PictureSize, FitsIn1920By1200KeepsAspectEvenNeverEnlarges) {
  struct Case {
    int w, h;
    Size want;
  } cases[] = {
      {2880, 1800, {1920, 1200}},  // Retina
      {3440, 1440, {1920, 802}},   // 803.7 rounded down to even
      {1280, 800, {1280, 800}},    // never enlarged
      {1920, 1080, {1920, 1080}},
      {1001, 601, {1000, 600}},    // odd sides rounded down to even
      {3840, 2400, {1920, 1200}},
      {0, 100, {0, 0}},
  };
  for (auto& c : cases) EXPECT_EQ(PictureSize(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(Pacer, ThinsToTheModesRateAndForcesKeyFrames) {
  // Pictures every 1/60 s for 2 s: normal mode encodes about 30 per second,
  // smooth mode about 60; the first is a key frame.
  for (bool smooth : {false, true}) {
    Pacer p;
    p.SetSmooth(smooth);
    int encoded = 0, keys = 0;
    for (int i = 0; i < 120; ++i) {
      double now = 100 + i / 60.0;
      if (!p.ShouldEncode(now)) continue;
      ++encoded;
      if (p.Encode(now)) ++keys;
    }
    EXPECT_EQ(encoded, smooth ? 120 : 60) << smooth;
    EXPECT_EQ(keys, 1) << smooth;
  }
  // A picture early by up to a fifth of an interval still passes; earlier not.
  Pacer p;
  p.Encode(0);
  EXPECT_FALSE(p.ShouldEncode(0.8 / 30 - 0.001));
  EXPECT_TRUE(p.ShouldEncode(0.8 / 30));
  // A key frame at least every 10 s while pictures arrive.
  EXPECT_FALSE(p.Encode(9.99));
  EXPECT_TRUE(p.Encode(10.0));
  EXPECT_FALSE(p.Encode(10.04));
  // A request makes the next picture a key frame even when it is early.
  p.WantKey();
  EXPECT_TRUE(p.ShouldEncode(10.041));
  EXPECT_TRUE(p.Encode(10.041));
  // Paused: nothing; resumed: a key frame at once.
  p.SetPaused(true);
  EXPECT_FALSE(p.ShouldEncode(20));
  p.SetPaused(false);
  EXPECT_TRUE(p.ShouldEncode(10.042));
  EXPECT_TRUE(p.Encode(10.042));
}

TEST(Rates, SmoothAndNormal) {
  EXPECT_EQ(RatesFor(true).bitRate, 20'000'000);
  EXPECT_EQ(RatesFor(true).fps, 60);
  EXPECT_EQ(RatesFor(false).bitRate, 8'000'000);
  EXPECT_EQ(RatesFor(false).fps, 30);
}

std::vector<uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(AnnexB, FromLengthPrefixedUnits) {
  auto sps = bytes({0x67, 0x64, 0x00, 0x28});
  auto pps = bytes({0x68, 0xee});
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> params;
    std::vector<uint8_t> data;
    int nalLength;
    std::vector<uint8_t> want;
  } cases[] = {
      {"key frame: parameter sets first",
       {sps, pps},
       bytes({0, 0, 0, 2, 0x65, 0xaa}),
       4,
       bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65, 0xaa})},
      {"two units, 2-byte lengths", {}, bytes({0, 1, 0x41, 0, 2, 0x41, 0x9a}), 2,
       bytes({0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x41, 0x9a})},
      {"a zero length ends the walk", {}, bytes({0, 0, 0, 1, 0x41, 0, 0, 0, 0, 0, 0, 0, 1, 0x41}), 4,
       bytes({0, 0, 0, 1, 0x41})},
      {"a unit running past the end is left out", {}, bytes({0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41}), 4,
       bytes({0, 0, 0, 1, 0x41})},
      {"a cut length field is left out", {}, bytes({0, 0, 0, 1, 0x41, 0, 0}), 4, bytes({0, 0, 0, 1, 0x41})},
  };
  for (auto& c : cases) {
    std::vector<std::span<const uint8_t>> ps(c.params.begin(), c.params.end());
    EXPECT_EQ(AnnexBFromLengthPrefixed(ps, c.data, c.nalLength), c.want) << c.name;
  }
}

TEST(X11Pointer, DrawnPremultipliedAndClipped) {
  // A 4 x 2 picture of grey BGRX; a 2 x 2 pointer hanging over its left
  // edge: opaque white, half-transparent black (premultiplied), clear, and
  // opaque red.
  std::vector<uint8_t> pic(4 * 2 * 4, 100);
  const uint32_t argb[] = {0xffffffff, 0x80000000, 0x00000000, 0xffff0000};
  DrawCursor(pic.data(), 16, 4, 2, {-1, 0, 2, 2, argb});
  auto px = [&](int x, int y) {
    const uint8_t* p = &pic[static_cast<size_t>(y * 16 + x * 4)];
    return std::array<int, 3>{p[0], p[1], p[2]};  // B, G, R
  };
  EXPECT_EQ(px(0, 0), (std::array<int, 3>{50, 50, 50})) << "half-transparent black over grey";
  EXPECT_EQ(px(0, 1), (std::array<int, 3>{0, 0, 255})) << "opaque red";
  EXPECT_EQ(px(1, 0), (std::array<int, 3>{100, 100, 100})) << "right of the pointer";
  EXPECT_EQ(pic[3], 100) << "the padding byte is left alone";
}

TEST(X11Monitors, MainDisplayAndGlobalPoints) {
  using remote::Rect;
  struct Case {
    const char* name;
    std::vector<RawMonitor> raw;
    std::vector<Rect> want;
    int main;
  } cases[] = {
      {"the primary monitor is the origin",
       {{{0, 0, 1920, 1080}, false, 11}, {{1920, 0, 1280, 1024}, true, 12}},
       {{-1920, 0, 1920, 1080}, {0, 0, 1280, 1024}},
       1},
      {"no primary: the monitor at the root's origin",
       {{{1920, 200, 1280, 1024}, false, 11}, {{0, 0, 1920, 1080}, false, 12}},
       {{1920, 200, 1280, 1024}, {0, 0, 1920, 1080}},
       1},
      {"neither: the first listed",
       {{{100, 50, 800, 600}, false, 11}, {{900, 50, 800, 600}, false, 12}},
       {{0, 0, 800, 600}, {800, 0, 800, 600}},
       0},
      {"the whole screen", {{{0, 0, 1024, 768}, true, 0}}, {{0, 0, 1024, 768}}, 0},
  };
  for (auto& c : cases) {
    auto got = ToDisplays(c.raw);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].display.bounds, c.want[i]) << c.name << " " << i;
      EXPECT_EQ(got[i].display.main, static_cast<int>(i) == c.main) << c.name << " " << i;
      EXPECT_EQ(got[i].display.id, c.raw[i].id);
      EXPECT_EQ(got[i].root, c.raw[i].root);
    }
  }
  EXPECT_TRUE(ToDisplays({}).empty());

  // Mirrored monitors are one display: the primary one, else the first listed.
  auto ids = [](const std::vector<XMonitor>& ms) {
    std::vector<uint32_t> out;
    for (const auto& m : ms) out.push_back(m.display.id);
    return out;
  };
  const Rect laptop{0, 0, 1920, 1080}, side{1920, 0, 1280, 1024};
  EXPECT_EQ(ids(ToDisplays({{laptop, false, 11}, {side, false, 12}, {laptop, true, 13}})),
            (std::vector<uint32_t>{12, 13}));
  EXPECT_EQ(ids(ToDisplays({{laptop, false, 11}, {laptop, false, 12}, {side, true, 13}, {side, false, 14}})),
            (std::vector<uint32_t>{11, 13}));
  auto mirrored = ToDisplays({{laptop, false, 11}, {laptop, false, 12}});
  ASSERT_EQ(mirrored.size(), 1u);
  EXPECT_TRUE(mirrored[0].display.main);
}

}  // namespace
}  // namespace qm::capture
