#include "testing/h264/decoder.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace qm::h264test {

std::array<uint8_t, 3> Picture::At(int x, int y) const {
  size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::array<double, 3> Picture::Mean(int x, int y, int w, int h) const {
  int x0 = std::clamp(x, 0, width), y0 = std::clamp(y, 0, height);
  int x1 = std::clamp(x + w, 0, width), y1 = std::clamp(y + h, 0, height);
  std::array<double, 3> sum{};
  double n = 0;
  for (int yy = y0; yy < y1; ++yy) {
    for (int xx = x0; xx < x1; ++xx) {
      auto p = At(xx, yy);
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
      n += 1;
    }
  }
  if (n > 0) {
    for (auto& s : sum) s /= n;
  }
  return sum;
}

bool Near(const std::array<double, 3>& a, const std::array<uint8_t, 3>& b, double tolerance) {
  for (int c = 0; c < 3; ++c) {
    if (std::fabs(a[c] - b[c]) > tolerance) return false;
  }
  return true;
}

struct Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  ~Impl() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
};

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Decoder::~Decoder() = default;

errors::Expected<std::unique_ptr<Decoder>> Decoder::New() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return errors::Fail("no H.264 decoder in libavcodec");
  auto impl = std::make_unique<Impl>();
  impl->ctx = avcodec_alloc_context3(codec);
  impl->pkt = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (impl->ctx == nullptr || impl->pkt == nullptr || impl->frame == nullptr) return errors::Fail("out of memory");
  impl->ctx->thread_count = 1;
  impl->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (int rc = avcodec_open2(impl->ctx, codec, nullptr); rc < 0) return errors::Fail("open H.264 decoder: {}", rc);
  return std::unique_ptr<Decoder>(new Decoder(std::move(impl)));
}

errors::Expected<std::vector<Picture>> Decoder::Decode(std::span<const uint8_t> accessUnit) {
  auto& d = *impl_;
  if (av_new_packet(d.pkt, static_cast<int>(accessUnit.size())) < 0) return errors::Fail("out of memory");
  std::copy(accessUnit.begin(), accessUnit.end(), d.pkt->data);
  int rc = avcodec_send_packet(d.ctx, d.pkt);
  av_packet_unref(d.pkt);
  if (rc < 0) return errors::Fail("decode: send packet: {}", rc);
  std::vector<Picture> out;
  for (;;) {
    rc = avcodec_receive_frame(d.ctx, d.frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return errors::Fail("decode: {}", rc);
    Picture p;
    p.width = d.frame->width;
    p.height = d.frame->height;
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    d.sws = sws_getCachedContext(d.sws, p.width, p.height, static_cast<AVPixelFormat>(d.frame->format), p.width,
                                 p.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    if (d.sws == nullptr) return errors::Fail("decode: no conversion to RGB");
    uint8_t* dst[1] = {p.rgb.data()};
    int stride[1] = {p.width * 3};
    sws_scale(d.sws, d.frame->data, d.frame->linesize, 0, p.height, dst, stride);
    av_frame_unref(d.frame);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qm::h264test
