#include "desktop/capture/native.h"

#include <algorithm>

namespace qm::capture {

Size PictureSize(int w, int h) {
  if (w <= 0 || h <= 0) return {};
  double scale = std::min({1920.0 / w, 1200.0 / h, 1.0});
  int sw = static_cast<int>(w * scale) & ~1;
  int sh = static_cast<int>(h * scale) & ~1;
  return {sw, sh};
}

Rates RatesFor(bool smooth) { return smooth ? Rates{20'000'000, 60} : Rates{8'000'000, 30}; }

bool Pacer::ShouldEncode(double now) const {
  if (paused_.load()) return false;
  return wantKey_.load() || now - lastSent_ >= 0.8 * Interval();
}

bool Pacer::Encode(double now) {
  bool key = wantKey_.exchange(false) || now - lastKey_ >= kKeyInterval;
  if (key) lastKey_ = now;
  lastSent_ = now;
  return key;
}

void Pacer::SetPaused(bool paused) {
  paused_.store(paused);
  if (!paused) wantKey_.store(true);
}

std::vector<uint8_t> AnnexBFromLengthPrefixed(const std::vector<std::span<const uint8_t>>& parameterSets,
                                              std::span<const uint8_t> data, int nalLength) {
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  std::vector<uint8_t> out;
  out.reserve(data.size() + 256);
  for (auto ps : parameterSets) {
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), ps.begin(), ps.end());
  }
  if (nalLength < 1 || nalLength > 4) return out;
  size_t at = 0;
  while (at + static_cast<size_t>(nalLength) <= data.size()) {
    size_t len = 0;
    for (int i = 0; i < nalLength; ++i) len = (len << 8) | data[at + i];
    at += static_cast<size_t>(nalLength);
    if (len == 0 || len > data.size() - at) break;
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  return out;
}

}  // namespace qm::capture
