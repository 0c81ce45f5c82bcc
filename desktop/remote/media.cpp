#include "desktop/remote/media.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "internal/jsonx/base64.h"

namespace qm::remote {

namespace {

using Json = nlohmann::ordered_json;
using Sorted = nlohmann::json;  // members in alphabetical order

template <class J>
std::string dumpCompact(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

std::optional<Json> parseObject(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A member that is a whole number within int32; anything else fails.
std::optional<int32_t> int32Member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
      return static_cast<int32_t>(v);
    }
    auto v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

SourceMessage ClassifySourceMessage(bool binary, std::string_view data) {
  if (binary) {
    if (data.empty()) return {};
    return {static_cast<uint8_t>(data[0]) == kAudioPacket ? SourceMessage::Audio : SourceMessage::Video};
  }
  auto obj = parseObject(data);
  if (obj) {
    auto t = obj->find("t");
    if (t != obj->end() && t->is_string()) {
      const auto& name = t->get_ref<const std::string&>();
      if (name == "thumb") return {};
      if (name == "rect") {
        auto x = int32Member(*obj, "x"), y = int32Member(*obj, "y");
        auto w = int32Member(*obj, "w"), h = int32Member(*obj, "h");
        if (!x || !y || !w || !h || *w < 1 || *h < 1) return {};
        return {SourceMessage::RectMsg, Rect{*x, *y, *w, *h}};
      }
    }
  }
  return {SourceMessage::Forward};
}

std::string MultiStreamFrame(int stream, std::string_view sourceFrame) {
  std::string out;
  out.reserve(sourceFrame.size() + 1);
  if (sourceFrame.empty()) return out;
  out.push_back(sourceFrame[0]);
  out.push_back(static_cast<char>(static_cast<uint8_t>(stream)));
  out.append(sourceFrame.substr(1));
  return out;
}

std::string WithStreamIndex(std::string_view text, int stream) {
  auto obj = parseObject(text);
  if (!obj) return std::string(text);
  (*obj)["s"] = stream;
  return dumpCompact(*obj);
}

std::optional<ViewerFrame> ParseViewerFrame(std::string_view frame, bool multi) {
  if (frame.empty()) return std::nullopt;
  ViewerFrame f{static_cast<uint8_t>(frame[0]), 0, frame.substr(1)};
  if (f.kind == kAudioPacket || !multi) return f;
  if (frame.size() < 2) return std::nullopt;
  f.stream = static_cast<uint8_t>(frame[1]);
  f.payload = frame.substr(2);
  return f;
}

std::string SourceFrame(uint8_t kind, std::span<const uint8_t> payload) {
  std::string out;
  out.reserve(payload.size() + 1);
  out.push_back(static_cast<char>(kind));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

// A source writes the members of its texts in alphabetical order.
std::string RectMessage(const Rect& r) {
  return dumpCompact(Sorted{{"t", "rect"}, {"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}});
}

std::string VideoConfigMessage(std::string_view codec, int width, int height) {
  return dumpCompact(Sorted{{"t", "config"}, {"codec", codec}, {"width", width}, {"height", height}});
}

std::string AudioConfigMessage(int sampleRate, int channels, std::string_view codec, std::string_view description) {
  Sorted j{{"t", "audio-config"}, {"sampleRate", sampleRate}, {"channels", channels}};
  if (!codec.empty()) j["codec"] = codec;  // left out for Opus
  if (!description.empty()) j["description"] = description;  // left out when the codec has no set-up bytes
  return dumpCompact(j);
}

std::optional<std::string> AvcCodecString(std::span<const uint8_t> au) {
  // Walk the start codes (00 00 01, or 00 00 00 01) and look at each NAL
  // header; only start codes with 8 bytes from their first one on count.
  std::size_t i = 0;
  while (i + 8 <= au.size()) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      std::size_t nal = i + 3;
      if ((au[nal] & 0x1f) == 7) {
        return fmt::format("avc1.{:02x}{:02x}{:02x}", au[nal + 1], au[nal + 2], au[nal + 3]);
      }
      i = nal;
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

std::array<uint8_t, 2> AacAudioSpecificConfig(int sampleRate, int channels) {
  static constexpr std::array<int, 12> rates{96000, 88200, 64000, 48000, 44100, 32000,
                                             24000, 22050, 16000, 12000, 11025, 8000};
  unsigned index = 3;
  for (unsigned k = 0; k < rates.size(); ++k) {
    if (rates[k] == sampleRate) index = k;
  }
  const unsigned objectType = 2;  // AAC-LC
  const unsigned ch = static_cast<unsigned>(channels) & 0x0f;
  const unsigned bits = (objectType << 11) | (index << 7) | (ch << 3);
  return {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits & 0xff)};
}

std::string AacAudioConfigMessage(int sampleRate, int channels) {
  auto asc = AacAudioSpecificConfig(sampleRate, channels);
  return AudioConfigMessage(sampleRate, channels, "mp4a.40.2", jsonx::EncodeBase64(asc));
}

}  // namespace qm::remote
