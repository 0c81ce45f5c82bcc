// Encoders of the Linux capture: H.264 through libavcodec's libx264 (real
// time, no frame reordering, Annex-B output with the parameter sets before
// every key frame) from BGRX pictures scaled with libswscale, and AAC-LC
// from interleaved 16-bit PCM.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "desktop/capture/native.h"
#include "internal/errors/errors.h"

namespace qm::capture {

class H264Encoder {
 public:
  // Pictures of srcW x srcH BGRX pixels, encoded at PictureSize of them.
  static errors::Expected<std::unique_ptr<H264Encoder>> New(int srcW, int srcH, bool smooth);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  int SourceWidth() const;
  int SourceHeight() const;
  Size Out() const;
  bool Smooth() const;

  // Encodes one picture (stride bytes per row); out receives the access
  // unit it produced, if any, with its key-frame flag.
  using Output = std::function<void(std::span<const uint8_t> au, bool key)>;
  errors::Expected<void> Encode(const uint8_t* bgrx, int stride, bool key, const Output& out);

 private:
  struct Impl;
  explicit H264Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class AacEncoder {
 public:
  // AAC-LC at 128 kb/s, 1024 frames per packet.
  static errors::Expected<std::unique_ptr<AacEncoder>> New(int sampleRate, int channels);
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // Interleaved samples in; out receives every raw packet completed.
  using Output = std::function<void(std::span<const uint8_t> packet)>;
  errors::Expected<void> Push(std::span<const int16_t> interleaved, const Output& out);

 private:
  struct Impl;
  explicit AacEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::capture
