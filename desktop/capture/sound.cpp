#include "desktop/capture/sound.h"

#include <vector>

#include "desktop/capture/encoder.h"

#ifdef QM_CAPTURE_PULSE
#include <pulse/error.h>
#include <pulse/simple.h>
#endif

namespace qm::capture {

std::unique_ptr<SoundCapture> SoundCapture::Start(Config config, Packet packet) {
  std::unique_ptr<SoundCapture> s(new SoundCapture());
#ifdef QM_CAPTURE_PULSE
  s->reader_.Go([config = std::move(config), packet = std::move(packet)](const task::Context& ctx) {
    constexpr int kRate = 48000, kChannels = 2, kFrames = 1024;
    pa_sample_spec sample{.format = PA_SAMPLE_S16LE, .rate = kRate, .channels = kChannels};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = kFrames * kChannels * 2;
    int err = 0;
    pa_simple* pa = pa_simple_new(nullptr, "Quillmere", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "screen sound", &sample,
                                  nullptr, &attr, &err);
    if (pa == nullptr) return;  // no sound server or no monitor source: no sound
    auto enc = AacEncoder::New(kRate, kChannels);
    if (enc) {
      config(kRate, kChannels);
      std::vector<int16_t> buf(kFrames * kChannels);
      while (!ctx.Done()) {
        if (pa_simple_read(pa, buf.data(), buf.size() * sizeof(int16_t), &err) < 0) break;
        // A failed encode drops this buffer only.
        (void)(*enc)->Push(buf, packet);
      }
    }
    pa_simple_free(pa);
  });
#else
  (void)config;
  (void)packet;
#endif
  return s;
}

SoundCapture::~SoundCapture() { reader_.Stop(); }

}  // namespace qm::capture
