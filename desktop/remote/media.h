// Media framing between capture sources, this host and the viewer, and the
// decoder set-up messages the sources send before their frames.
//
//   source -> host                     kind, payload
//   host -> viewer, single stream      kind, payload (stream 0 only)
//   host -> viewer, multi stream       kind, stream index, payload (video)
//   host -> viewer, audio (both)       2, payload
//
// kind: 1 video key frame, 0 video delta frame, 2 audio packet. A video
// payload is one H.264 access unit in Annex-B form; an audio payload is one
// packet of the codec announced by "audio-config".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/remote/display.h"

namespace qm::remote {

inline constexpr uint8_t kDeltaFrame = 0;
inline constexpr uint8_t kKeyFrame = 1;
inline constexpr uint8_t kAudioPacket = 2;
inline constexpr int kMaxStream = 16;


// One capture message as the host sees it.
struct SourceMessage {
  enum Kind {
    Ignore,   // empty binary, "thumb", a rectangle without area
    Audio,    // binary, first byte 2
    Video,    // binary, any other first byte
    RectMsg,  // {"t":"rect",...}: the stream's capture rectangle
    Forward,  // any other text: a decoder set-up for the viewer
  } kind = Ignore;
  Rect rect;
};
SourceMessage ClassifySourceMessage(bool binary, std::string_view data);

// A source frame (kind, payload) re-framed for multi-stream framing.
std::string MultiStreamFrame(int stream, std::string_view sourceFrame);
// A forwarded text in multi-stream framing: the JSON object given "s"; a text
// that is not a JSON object goes on unchanged.
std::string WithStreamIndex(std::string_view text, int stream);

// What the viewer reads from a frame. nullopt for a frame too short.
struct ViewerFrame {
  uint8_t kind = 0;
  int stream = 0;
  std::string_view payload;
};
std::optional<ViewerFrame> ParseViewerFrame(std::string_view frame, bool multi);

// Source side: the message texts a source sends.
std::string SourceFrame(uint8_t kind, std::span<const uint8_t> payload);
std::string RectMessage(const Rect& r);
std::string VideoConfigMessage(std::string_view codec, int width, int height);
std::string AudioConfigMessage(int sampleRate, int channels, std::string_view codec, std::string_view description);

// "avc1.PPCCLL" from the first sequence parameter set of an Annex-B access
// unit; nullopt when it carries none.
std::optional<std::string> AvcCodecString(std::span<const uint8_t> accessUnit);
// The 2-byte MPEG-4 AudioSpecificConfig of AAC-LC.
std::array<uint8_t, 2> AacAudioSpecificConfig(int sampleRate, int channels);
// The "audio-config" a native source sends for AAC-LC.
std::string AacAudioConfigMessage(int sampleRate, int channels);

}  // namespace qm::remote
