#include "desktop/capture/encoder.h"

#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace qm::capture {
namespace {

std::string avError(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, buf, sizeof buf);
  return buf;
}

// libavcodec's encoders report statistics on standard error when they close.
void quietLibav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace

struct H264Encoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  SwsContext* sws = nullptr;
  int srcW = 0, srcH = 0;
  Size out;
  bool smooth = false;
  int64_t pts = 0;
  ~Impl() {
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Encoder::~H264Encoder() = default;
int H264Encoder::SourceWidth() const { return impl_->srcW; }
int H264Encoder::SourceHeight() const { return impl_->srcH; }
Size H264Encoder::Out() const { return impl_->out; }
bool H264Encoder::Smooth() const { return impl_->smooth; }

errors::Expected<std::unique_ptr<H264Encoder>> H264Encoder::New(int srcW, int srcH, bool smooth) {
  quietLibav();
  Size out = PictureSize(srcW, srcH);
  if (out.w < 2 || out.h < 2) return errors::Fail("picture of {}x{} is too small to encode", srcW, srcH);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return errors::Fail("libavcodec has no libx264 encoder");
  auto impl = std::make_unique<Impl>();
  impl->srcW = srcW;
  impl->srcH = srcH;
  impl->out = out;
  impl->smooth = smooth;
  impl->frame = av_frame_alloc();
  impl->pkt = av_packet_alloc();
  if (impl->frame == nullptr || impl->pkt == nullptr) return errors::Fail("out of memory");
  Rates r = RatesFor(smooth);
  // High profile, and Main when the encoder refuses it; the level is the
  // encoder's choice and reaches the viewer through the codec text.
  int rc = -1;
  for (const char* profile : {"high", "main"}) {
    avcodec_free_context(&impl->ctx);
    impl->ctx = avcodec_alloc_context3(codec);
    if (impl->ctx == nullptr) return errors::Fail("out of memory");
    AVCodecContext* c = impl->ctx;
    c->width = out.w;
    c->height = out.h;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, r.fps};
    c->framerate = AVRational{r.fps, 1};
    c->bit_rate = r.bitRate;
    c->rc_max_rate = r.bitRate;
    c->rc_buffer_size = static_cast<int>(r.bitRate / 2);
    c->gop_size = static_cast<int>(kKeyInterval) * r.fps;  // the encoder's own longest key-frame interval
    c->max_b_frames = 0;                                    // decode order is display order
    c->thread_count = 4;
    av_opt_set(c->priv_data, "preset", "superfast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", profile, 0);
    av_opt_set(c->priv_data, "forced-idr", "1", 0);
    if ((rc = avcodec_open2(c, codec, nullptr)) >= 0) break;
  }
  if (rc < 0) return errors::Fail("open H.264 encoder: {}", avError(rc));
  impl->frame->format = AV_PIX_FMT_YUV420P;
  impl->frame->width = out.w;
  impl->frame->height = out.h;
  if ((rc = av_frame_get_buffer(impl->frame, 0)) < 0) return errors::Fail("picture buffer: {}", avError(rc));
  impl->sws = sws_getContext(srcW, srcH, AV_PIX_FMT_BGR0, out.w, out.h, AV_PIX_FMT_YUV420P,
                             (out.w == srcW && out.h == srcH) ? SWS_POINT : SWS_FAST_BILINEAR, nullptr, nullptr,
                             nullptr);
  if (impl->sws == nullptr) return errors::Fail("no conversion from {}x{} to {}x{}", srcW, srcH, out.w, out.h);
  return std::unique_ptr<H264Encoder>(new H264Encoder(std::move(impl)));
}

errors::Expected<void> H264Encoder::Encode(const uint8_t* bgrx, int stride, bool key, const Output& out) {
  auto& d = *impl_;
  if (int rc = av_frame_make_writable(d.frame); rc < 0) return errors::Fail("picture buffer: {}", avError(rc));
  const uint8_t* src[1] = {bgrx};
  int srcStride[1] = {stride};
  sws_scale(d.sws, src, srcStride, 0, d.srcH, d.frame->data, d.frame->linesize);
  d.frame->pts = d.pts++;
  d.frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (int rc = avcodec_send_frame(d.ctx, d.frame); rc < 0) return errors::Fail("encode: {}", avError(rc));
  for (;;) {
    int rc = avcodec_receive_packet(d.ctx, d.pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return errors::Fail("encode: {}", avError(rc));
    out(std::span<const uint8_t>(d.pkt->data, static_cast<size_t>(d.pkt->size)),
        (d.pkt->flags & AV_PKT_FLAG_KEY) != 0);
    av_packet_unref(d.pkt);
  }
  return {};
}

struct AacEncoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  int channels = 0;
  int filled = 0;  // frames of the current packet's picture
  int64_t pts = 0;
  ~Impl() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

AacEncoder::AacEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacEncoder::~AacEncoder() = default;

errors::Expected<std::unique_ptr<AacEncoder>> AacEncoder::New(int sampleRate, int channels) {
  quietLibav();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return errors::Fail("libavcodec has no AAC encoder");
  auto impl = std::make_unique<Impl>();
  impl->channels = channels;
  impl->ctx = avcodec_alloc_context3(codec);
  impl->frame = av_frame_alloc();
  impl->pkt = av_packet_alloc();
  if (impl->ctx == nullptr || impl->frame == nullptr || impl->pkt == nullptr) return errors::Fail("out of memory");
  AVCodecContext* c = impl->ctx;
  c->sample_rate = sampleRate;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = 128'000;
  c->profile = FF_PROFILE_AAC_LOW;
  c->time_base = AVRational{1, sampleRate};
  av_channel_layout_default(&c->ch_layout, channels);
  if (int rc = avcodec_open2(c, codec, nullptr); rc < 0) return errors::Fail("open AAC encoder: {}", avError(rc));
  impl->frame->format = AV_SAMPLE_FMT_FLTP;
  impl->frame->nb_samples = c->frame_size;
  impl->frame->sample_rate = sampleRate;
  av_channel_layout_copy(&impl->frame->ch_layout, &c->ch_layout);
  if (int rc = av_frame_get_buffer(impl->frame, 0); rc < 0) return errors::Fail("sound buffer: {}", avError(rc));
  return std::unique_ptr<AacEncoder>(new AacEncoder(std::move(impl)));
}

errors::Expected<void> AacEncoder::Push(std::span<const int16_t> interleaved, const Output& out) {
  auto& d = *impl_;
  const int frameSize = d.ctx->frame_size;
  size_t frames = interleaved.size() / static_cast<size_t>(d.channels);
  for (size_t i = 0; i < frames; ++i) {
    if (d.filled == 0) {
      if (int rc = av_frame_make_writable(d.frame); rc < 0) return errors::Fail("sound buffer: {}", avError(rc));
    }
    for (int ch = 0; ch < d.channels; ++ch) {
      reinterpret_cast<float*>(d.frame->data[ch])[d.filled] =
          static_cast<float>(interleaved[i * static_cast<size_t>(d.channels) + static_cast<size_t>(ch)]) / 32768.0f;
    }
    if (++d.filled < frameSize) continue;
    d.filled = 0;
    d.frame->pts = d.pts;
    d.pts += frameSize;
    if (int rc = avcodec_send_frame(d.ctx, d.frame); rc < 0) return errors::Fail("encode sound: {}", avError(rc));
    for (;;) {
      int rc = avcodec_receive_packet(d.ctx, d.pkt);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) return errors::Fail("encode sound: {}", avError(rc));
      out(std::span<const uint8_t>(d.pkt->data, static_cast<size_t>(d.pkt->size)));
      av_packet_unref(d.pkt);
    }
  }
  return {};
}

}  // namespace qm::capture
