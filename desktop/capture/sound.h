// The system sound of a primary capture: the default monitor source of the
// PulseAudio server (PipeWire's pulse server alike) recorded as 48000 Hz
// stereo and encoded as AAC-LC. Without a server or a monitor source there is
// no sound: no set-up is announced and no packet sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "internal/task/group.h"

namespace qm::capture {

class SoundCapture {
 public:
  using Config = std::function<void(int sampleRate, int channels)>;
  using Packet = std::function<void(std::span<const uint8_t>)>;
  // Starts recording on a thread of its own: config is called once the
  // source is open, before the first packet.
  static std::unique_ptr<SoundCapture> Start(Config config, Packet packet);
  // Stops and waits for the thread.
  ~SoundCapture();

 private:
  SoundCapture() = default;
  task::Group reader_;  // records and encodes until stopped
};

}  // namespace qm::capture
