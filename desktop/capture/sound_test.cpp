#include "desktop/capture/sound.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#ifdef QM_CAPTURE_PULSE
#include <pulse/simple.h>
#endif

#include "desktop/capture/encoder.h"
#include "desktop/remote/media.h"
#include "testing/wait/wait.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

extern char** environ;

namespace qm::capture {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 48000;

// 10 ms of a 440 Hz tone, stereo, from sample n on.
std::vector<int16_t> tone(long n) {
  std::vector<int16_t> pcm(2 * 480);
  for (int i = 0; i < 480; ++i) {
    double t = (n + i) / double(kRate);
    auto v = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * t));
    pcm[2 * i] = v;
    pcm[2 * i + 1] = v;
  }
  return pcm;
}

struct Decoded {
  long samples = 0;
  double rms = 0;
};

// Decodes raw AAC packets with the set-up a source announces for 48000 Hz
// stereo (AudioSpecificConfig 0x11 0x90).
Decoded decodeAac(const std::vector<std::string>& packets) {
  Decoded out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  EXPECT_NE(codec, nullptr);
  if (codec == nullptr) return out;
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  auto asc = remote::AacAudioSpecificConfig(kRate, 2);
  EXPECT_EQ(asc[0], 0x11);
  EXPECT_EQ(asc[1], 0x90);
  dec->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  dec->extradata[0] = asc[0];
  dec->extradata[1] = asc[1];
  dec->extradata_size = 2;
  EXPECT_EQ(avcodec_open2(dec, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double energy = 0;
  for (auto& p : packets) {
    if (av_new_packet(pkt, static_cast<int>(p.size())) != 0) break;
    std::copy(p.begin(), p.end(), pkt->data);
    EXPECT_EQ(avcodec_send_packet(dec, pkt), 0);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(dec, frame) == 0) {
      EXPECT_EQ(frame->sample_rate, kRate);
      EXPECT_EQ(frame->ch_layout.nb_channels, 2);
      EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
      for (int i = 0; i < frame->nb_samples; ++i) {
        float v = reinterpret_cast<float*>(frame->data[0])[i];
        energy += v * v;
      }
      out.samples += frame->nb_samples;
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  if (out.samples > 0) out.rms = std::sqrt(energy / static_cast<double>(out.samples));
  return out;
}

// One second of a 440 Hz tone encoded as AAC decodes, with the set-up the
// source announces (AudioSpecificConfig 0x11 0x90), back to 48000 Hz stereo
// carrying the tone's energy.
TEST(AacEncoder, PacketsDecodeWithTheAnnouncedSetUp) {
  auto enc = AacEncoder::New(kRate, 2);
  ASSERT_TRUE(enc) << enc.error().message();
  std::vector<std::string> packets;
  for (int chunk = 0; chunk < 100; ++chunk) {  // 10 ms at a time, as a sound server hands them over
    ASSERT_TRUE((*enc)->Push(tone(chunk * 480L), [&](std::span<const uint8_t> p) { packets.emplace_back(p.begin(), p.end()); }));
  }
  EXPECT_GE(packets.size(), 44u);  // 46 full packets, less the encoder's delay
  EXPECT_LE(packets.size(), 47u);

  auto got = decodeAac(packets);
  ASSERT_GT(got.samples, 40000);
  EXPECT_NEAR(got.rms, 10000 / 32768.0 / std::sqrt(2.0), 0.05);  // a sine's RMS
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

#ifdef QM_CAPTURE_PULSE
// A PulseAudio server of the test's own: a null sink whose monitor is the
// default source, reachable only through a socket in a temporary folder.
class PulseServer {
 public:
  static std::string Unavailable() {
    for (const char* dir : {"/usr/bin", "/bin"}) {
      if (::access((std::string(dir) + "/pulseaudio").c_str(), X_OK) == 0) return "";
    }
    return "pulseaudio is not installed";
  }
  PulseServer() {
    char tmpl[] = "/tmp/qm-pulse-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/native";
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--disable-shm=yes", "-L",
                                     "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1", "-L",
                                     "module-null-sink sink_name=out rate=48000"};
    std::vector<std::string> env = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ > 0) (void)testwait::Eventually([&] { return std::filesystem::exists(socket_); }, 5s);
  }
  ~PulseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // nothing of it is kept; a polite end takes it a second
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Up() const { return pid_ > 0 && std::filesystem::exists(socket_); }
  std::string Address() const { return "unix:" + socket_; }

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

// The system sound: a tone played on the server's default sink is recorded
// from its monitor, announced once, and arrives as AAC carrying the tone.
TEST(SoundCapture, RecordsTheDefaultMonitorAsAac) {
  if (auto why = PulseServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PulseServer server;
  ASSERT_TRUE(server.Up());
  ::setenv("PULSE_SERVER", server.Address().c_str(), 1);

  std::atomic<int> configs{0};
  std::atomic<bool> configFirst{true};
  std::mutex mu;
  std::vector<std::string> packets;
  auto rec = SoundCapture::Start(
      [&](int rate, int channels) {
        EXPECT_EQ(rate, kRate);
        EXPECT_EQ(channels, 2);
        ++configs;
      },
      [&](std::span<const uint8_t> p) {
        if (configs.load() == 0) configFirst = false;
        std::lock_guard lock(mu);
        packets.emplace_back(p.begin(), p.end());
      });

  // Play 0.6 s of the tone into the sink.
  pa_sample_spec sample{.format = PA_SAMPLE_S16LE, .rate = kRate, .channels = 2};
  int err = 0;
  pa_buffer_attr attr{};  // room for the whole tone: writing does not wait
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = kRate * 4;
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  pa_simple* play = pa_simple_new(server.Address().c_str(), "test", PA_STREAM_PLAYBACK, nullptr, "tone", &sample,
                                  nullptr, &attr, &err);
  ASSERT_NE(play, nullptr) << err;
  for (int chunk = 0; chunk < 60; ++chunk) {
    auto pcm = tone(chunk * 480L);
    ASSERT_EQ(pa_simple_write(play, pcm.data(), pcm.size() * sizeof(int16_t), &err), 0);
  }
  pa_simple_drain(play, &err);
  pa_simple_free(play);
  rec.reset();
  ::unsetenv("PULSE_SERVER");

  EXPECT_EQ(configs.load(), 1);
  EXPECT_TRUE(configFirst.load()) << "the set-up comes before the first packet";
  std::lock_guard lock(mu);
  ASSERT_GT(packets.size(), 20u);
  auto got = decodeAac(packets);
  ASSERT_GT(got.samples, 20000);
  // Silence before and after the tone lowers the mean, but the tone is there.
  EXPECT_GT(got.rms, 0.05);
}
#endif

}  // namespace
}  // namespace qm::capture
