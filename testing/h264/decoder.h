// An H.264 decoder for tests and the viewer test client: one Annex-B access
// unit in, the pictures it completes out, as packed RGB.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::h264test {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3, row by row

  std::array<uint8_t, 3> At(int x, int y) const;
  // The mean colour of a rectangle (clipped to the picture).
  std::array<double, 3> Mean(int x, int y, int w, int h) const;
};

// True when every channel of a is within tolerance of b.
bool Near(const std::array<double, 3>& a, const std::array<uint8_t, 3>& b, double tolerance);

class Decoder {
 public:
  static errors::Expected<std::unique_ptr<Decoder>> New();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one access unit; a decoder without frame threading gives the
  // picture of the unit at once (no reordering in these streams).
  errors::Expected<std::vector<Picture>> Decode(std::span<const uint8_t> accessUnit);

 private:
  struct Impl;
  explicit Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::h264test
