// Fuzz target for what a TUN device with offloads reads: a virtio header and
// a packet, cut into segments; and for joining a batch made of the input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/tun/offload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::tun;
  std::vector<std::uint8_t> in(data, data + size);
  auto h = VirtioHdr::Parse(in);
  if (h) {
    Splitter sp;
    std::span<std::uint8_t> pkt(in.data() + VirtioHdr::Size, in.size() - VirtioHdr::Size);
    if (sp.Reset(*h, pkt)) {
      // Small buffers of two sizes, a few at a time, as a reader hands them.
      std::vector<std::uint8_t> a(1500), b(300);
      std::span<std::uint8_t> bufs[] = {a, b, a};
      std::size_t sizes[3];
      // Every call gives a segment or drops the rest: it ends.
      while (sp.Pending()) {
        std::size_t n = sp.Next(bufs, sizes, 16);
        if (n > 3 || (n == 0 && sp.Pending())) std::abort();
        for (std::size_t k = 0; k < n; k++) {
          if (sizes[k] + 16 > bufs[k].size()) std::abort();
        }
      }
      if (sp.Pending()) std::abort();
    }
  }
  // The input as a batch of packets, cut at every 0xff byte.
  std::vector<std::span<std::uint8_t>> batch;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); i++) {
    if (i == in.size() || in[i] == 0xff) {
      batch.emplace_back(in.data() + start, i - start);
      start = i + 1;
    }
  }
  std::vector<Coalesced> out;
  Coalesce(batch, 0, out);
  std::size_t total = 0;
  for (auto& c : out) {
    total += 1 + c.more.size();
    if (!c.more.empty() && (c.headerLen > sizeof c.headers || c.headerLen > batch[c.first].size())) std::abort();
  }
  if (total != batch.size()) std::abort();
  return 0;
}
