#include "desktop/capture/sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "desktop/capture/encoder.h"
#include "desktop/remote/media.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qm::capture {
namespace {

// One second of a 440 Hz tone encoded as AAC decodes, with the set-up the
// source announces (AudioSpecificConfig 0x11 0x90), back to 48000 Hz stereo
// carrying the tone's energy.
TEST(AacEncoder, PacketsDecodeWithTheAnnouncedSetUp) {
  constexpr int kRate = 48000;
  auto enc = AacEncoder::New(kRate, 2);
  ASSERT_TRUE(enc) << enc.error().message();
  std::vector<std::string> packets;
  std::vector<int16_t> pcm(2 * 480);
  for (int chunk = 0; chunk < 100; ++chunk) {  // 10 ms at a time, as a sound server hands them over
    for (int i = 0; i < 480; ++i) {
      double t = (chunk * 480 + i) / double(kRate);
      auto v = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * t));
      pcm[2 * i] = v;
      pcm[2 * i + 1] = v;
    }
    ASSERT_TRUE((*enc)->Push(pcm, [&](std::span<const uint8_t> p) { packets.emplace_back(p.begin(), p.end()); }));
  }
  EXPECT_GE(packets.size(), 44u);  // 46 full packets, less the encoder's delay
  EXPECT_LE(packets.size(), 47u);

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  auto asc = remote::AacAudioSpecificConfig(kRate, 2);
  ASSERT_EQ(asc[0], 0x11);
  ASSERT_EQ(asc[1], 0x90);
  dec->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  dec->extradata[0] = asc[0];
  dec->extradata[1] = asc[1];
  dec->extradata_size = 2;
  ASSERT_EQ(avcodec_open2(dec, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double energy = 0;
  long samples = 0;
  for (auto& p : packets) {
    ASSERT_EQ(av_new_packet(pkt, static_cast<int>(p.size())), 0);
    std::copy(p.begin(), p.end(), pkt->data);
    ASSERT_EQ(avcodec_send_packet(dec, pkt), 0);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(dec, frame) == 0) {
      EXPECT_EQ(frame->sample_rate, kRate);
      EXPECT_EQ(frame->ch_layout.nb_channels, 2);
      ASSERT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
      for (int i = 0; i < frame->nb_samples; ++i) {
        float v = reinterpret_cast<float*>(frame->data[0])[i];
        energy += v * v;
      }
      samples += frame->nb_samples;
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  ASSERT_GT(samples, 40000);
  double rms = std::sqrt(energy / samples);
  EXPECT_NEAR(rms, 10000 / 32768.0 / std::sqrt(2.0), 0.05);  // a sine's RMS
}

// Without a sound server there is no sound: no set-up, no packet, and the
// capture ends at once.
TEST(SoundCapture, NoServerNoSound) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/quillmere-test", 1);
  std::atomic<int> configs{0}, packets{0};
  {
    auto s = SoundCapture::Start([&](int, int) { ++configs; }, [&](std::span<const uint8_t>) { ++packets; });
    ASSERT_NE(s, nullptr);
  }
  ::unsetenv("PULSE_SERVER");
  EXPECT_EQ(configs.load(), 0);
  EXPECT_EQ(packets.load(), 0);
}

}  // namespace
}  // namespace qm::capture
