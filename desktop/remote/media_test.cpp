#include "desktop/remote/media.h"

#include <vector>

#include <gtest/gtest.h>

namespace qm::remote {
namespace {

std::string bytes(std::initializer_list<int> bs) {
  std::string s;
  for (int b : bs) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Framing, LayoutsBothWays) {
  struct Case {
    const char* name;
    std::string source;  // kind, payload
    int stream;
    std::string multi;  // what the viewer gets in multi-stream framing
  };
  for (const Case& c : std::initializer_list<Case>{
           {"key frame", bytes({1, 0, 0, 0, 1, 0x67}), 3, bytes({1, 3, 0, 0, 0, 1, 0x67})},
           {"delta frame", bytes({0, 0xaa}), 16, bytes({0, 16, 0xaa})},
           {"stream 0", bytes({1, 9}), 0, bytes({1, 0, 9})},
           {"empty payload", bytes({0}), 2, bytes({0, 2})},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MultiStreamFrame(c.stream, c.source), c.multi);
    auto m = ParseViewerFrame(c.multi, true);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, static_cast<uint8_t>(c.source[0]));
    EXPECT_EQ(m->stream, c.stream);
    EXPECT_EQ(m->payload, std::string_view(c.source).substr(1));
    // Single-stream framing carries the source's bytes unchanged.
    auto s = ParseViewerFrame(c.source, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stream, 0);
    EXPECT_EQ(s->payload, std::string_view(c.source).substr(1));
  }
  // Audio keeps kind 2 and its payload in both framings.
  const std::string audioFrame = bytes({2, 0x21, 0x10});
  auto audio = ParseViewerFrame(audioFrame, true);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->kind, kAudioPacket);
  EXPECT_EQ(audio->payload, bytes({0x21, 0x10}));
  EXPECT_FALSE(ParseViewerFrame("", false));
  EXPECT_FALSE(ParseViewerFrame(bytes({1}), true));
  std::vector<uint8_t> payload{0, 0, 1, 0x65};
  EXPECT_EQ(SourceFrame(kKeyFrame, payload), bytes({1, 0, 0, 1, 0x65}));
}

TEST(Framing, ClassifiesSourceMessages) {
  struct Case {
    bool binary;
    std::string data;
    SourceMessage::Kind kind;
    Rect rect;
  };
  for (const Case& c : std::initializer_list<Case>{
           {true, bytes({2, 1}), SourceMessage::Audio, {}},
           {true, bytes({1}), SourceMessage::Video, {}},
           {true, bytes({0, 5}), SourceMessage::Video, {}},
           {true, bytes({7}), SourceMessage::Video, {}},
           {true, "", SourceMessage::Ignore, {}},
           {false, R"({"t":"rect","x":-1920,"y":0,"w":1920,"h":1080})", SourceMessage::RectMsg, {-1920, 0, 1920, 1080}},
           {false, R"({"t":"rect","x":0,"y":0,"w":0,"h":1080})", SourceMessage::Ignore, {}},
           {false, R"({"t":"rect","x":0,"y":0,"w":10})", SourceMessage::Ignore, {}},
           {false, R"({"t":"rect","x":0.5,"y":0,"w":10,"h":10})", SourceMessage::Ignore, {}},
           {false, R"({"t":"rect","x":0,"y":0,"w":4294967296,"h":10})", SourceMessage::Ignore, {}},
           {false, R"({"t":"thumb","data":"..."})", SourceMessage::Ignore, {}},
           {false, R"({"t":"config","codec":"avc1.42e01f","width":640,"height":480})", SourceMessage::Forward, {}},
           {false, "not json", SourceMessage::Forward, {}},
       }) {
    auto m = ClassifySourceMessage(c.binary, c.data);
    EXPECT_EQ(m.kind, c.kind) << c.data;
    if (c.kind == SourceMessage::RectMsg) {
      EXPECT_EQ(m.rect, c.rect);
    }
  }
  auto r = ClassifySourceMessage(false, RectMessage({5, 6, 7, 8}));
  EXPECT_EQ(r.kind, SourceMessage::RectMsg);
  EXPECT_EQ(r.rect, (Rect{5, 6, 7, 8}));
}

TEST(Framing, StreamIndexOnForwardedTexts) {
  EXPECT_EQ(WithStreamIndex(VideoConfigMessage("avc1.640028", 1920, 1080), 2),
            R"({"codec":"avc1.640028","height":1080,"t":"config","width":1920,"s":2})");
  EXPECT_EQ(WithStreamIndex("not json", 2), "not json");
  EXPECT_EQ(WithStreamIndex("[1]", 2), "[1]");
}

TEST(DecoderSetup, AvcCodecString) {
  struct Case {
    const char* name;
    std::vector<uint8_t> au;
    std::optional<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"four-byte start code", {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0, 0, 1, 0x68, 0xee}, "avc1.640028"},
           {"after an access unit delimiter",
            {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x27, 0x42, 0xe0, 0x1f, 0x8d},
            "avc1.42e01f"},
           {"no parameter set", {0, 0, 0, 1, 0x65, 0x88, 0x84}, std::nullopt},
           {"truncated parameter set", {0, 0, 1, 0x67, 0x64, 0x00}, std::nullopt},
           // The three bytes after the header are there, but not 8 bytes from the start code.
           {"seven bytes from the start code", {0, 0, 0, 1, 0x65, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f}, std::nullopt},
           {"eight bytes from the start code", {0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac}, "avc1.64001f"},
           {"empty", {}, std::nullopt},
       }) {
    EXPECT_EQ(AvcCodecString(c.au), c.want) << c.name;
  }
}

TEST(DecoderSetup, AacAudioSpecificConfig) {
  struct Case {
    int rate, channels;
    std::array<uint8_t, 2> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {44100, 2, {0x12, 0x10}},
           {48000, 2, {0x11, 0x90}},
           {48000, 1, {0x11, 0x88}},
           {8000, 1, {0x15, 0x88}},
           {22222, 2, {0x11, 0x90}},  // not in the table: index 3 (48000)
       }) {
    EXPECT_EQ(AacAudioSpecificConfig(c.rate, c.channels), c.want) << c.rate << "/" << c.channels;
  }
  // Members in alphabetical order; "codec" left out for Opus, "description"
  // when there are no set-up bytes.
  EXPECT_EQ(AacAudioConfigMessage(44100, 2),
            R"({"channels":2,"codec":"mp4a.40.2","description":"EhA=","sampleRate":44100,"t":"audio-config"})");
  EXPECT_EQ(AudioConfigMessage(48000, 2, "", "T3B1c0hlYWQ="),
            R"({"channels":2,"description":"T3B1c0hlYWQ=","sampleRate":48000,"t":"audio-config"})");
  EXPECT_EQ(AudioConfigMessage(48000, 1, "", ""), R"({"channels":1,"sampleRate":48000,"t":"audio-config"})");
  EXPECT_EQ(RectMessage({-1920, 0, 1920, 1080}), R"({"h":1080,"t":"rect","w":1920,"x":-1920,"y":0})");
  EXPECT_EQ(VideoConfigMessage("avc1.640028", 1920, 1080),
            R"({"codec":"avc1.640028","height":1080,"t":"config","width":1920})");
}

}  // namespace
}  // namespace qm::remote
