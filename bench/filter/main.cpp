// Nanoseconds per arriving packet through the inbound filter with 100 rules,
// measured against a layer that hands every packet on unchanged, in one run:
//   filterbench [google benchmark flags]
// The last line sums it up: "filter ns per packet with 100 rules: ...".
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/filter/filter.h"
#include "internal/client/filter/testpackets.h"

namespace {

using namespace qm;
using namespace qm::client;

constexpr std::size_t kBatch = 128;
constexpr int kRules = 100;

// The device below: takes every packet and does nothing with it.
class sink final : public tun::Device {
 public:
  errors::Expected<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                     std::size_t offset) override {
    std::size_t n = 0;
    for (; n < bufs.size() && next < out.size(); n++, next++) {
      std::copy(out[next].begin(), out[next].end(), bufs[n].begin() + static_cast<long>(offset));
      sizes[n] = out[next].size();
    }
    return n;
  }
  errors::Expected<std::size_t> Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t) override {
    written += bufs.size();
    return bufs.size();
  }
  errors::Expected<std::string> Name() override { return std::string("sink"); }
  errors::Expected<int> MTU() override { return 1280; }
  std::size_t BatchSize() const override { return kBatch; }
  void Wake() override {}
  errors::Expected<void> Close() override { return {}; }

  std::vector<std::vector<std::uint8_t>> out;  // what Read gives, from next on
  std::size_t next = 0;
  std::size_t written = 0;
};

// 100 rules from the mesh to single addresses, each for a few TCP ports;
// the last one admits TCP to 100.64.0.5 port 22.
PacketFilter hundredRules() {
  PacketFilter f;
  for (int i = 0; i < kRules - 1; i++) {
    f.rules.push_back({.src = {"100.64.0.0/10"},
                       .dst = {fmt::format("100.64.{}.{}/32", 1 + i / 200, 1 + i % 200)},
                       .proto = i % 3 == 0 ? "udp" : "tcp",
                       .ports = {{80, 80}, {443, 443}, {static_cast<std::uint16_t>(10000 + i), 10100}}});
  }
  f.rules.push_back({.src = {"100.64.0.0/10"}, .dst = {"100.64.0.5/32"}, .proto = "tcp", .ports = {{22, 22}}});
  return f;
}

enum class mode { PassThrough, Admitted, Dropped, ReturnTraffic };

void arriving(benchmark::State& state, mode m) {
  auto below = std::make_shared<sink>();
  filterTUN f(below);
  std::vector<std::vector<std::uint8_t>> pkts;
  for (std::size_t i = 0; i < kBatch; i++) {
    auto src = fmt::format("100.64.9.{}", 1 + i);
    std::uint16_t dport = m == mode::Dropped ? 23 : 22;
    pkts.push_back(testpkt::make({.src = src, .dst = "100.64.0.5", .srcPort = 40000, .dstPort = dport, .payload = 1200}));
  }
  if (m != mode::PassThrough) f.set(hundredRules());
  if (m == mode::ReturnTraffic) {
    // Answers to 128 connections of this node, among 65536 remembered ones;
    // the rules would drop them.
    auto& out = below->out;
    for (std::size_t i = 0; i < returnTable::kDefaultLimit; i++) {
      auto dst = fmt::format("100.{}.{}.{}", 65 + i / 65536, (i / 256) % 256, i % 256);
      out.push_back(testpkt::make({.src = "100.64.0.5", .dst = dst, .srcPort = 5000, .dstPort = 53}));
    }
    for (std::size_t i = 0; i < kBatch; i++) {
      out.push_back(testpkt::make({.src = "100.64.0.5", .dst = fmt::format("100.64.9.{}", 1 + i), .srcPort = 23,
                                   .dstPort = 40000}));
    }
    for (auto& p : pkts) p[22] = 0, p[23] = 23;  // destination port 23: no rule admits it
    std::vector<std::vector<std::uint8_t>> bufs(kBatch, std::vector<std::uint8_t>(1500));
    std::vector<std::span<std::uint8_t>> spans(bufs.begin(), bufs.end());
    std::vector<std::size_t> sizes(kBatch);
    while (below->next < out.size()) (void)f.Read(spans, sizes, 0);
    if (f.returnFlows() != returnTable::kDefaultLimit) state.SkipWithError("table not full");
  }
  std::vector<std::span<std::uint8_t>> spans(pkts.begin(), pkts.end());
  for (auto _ : state) {
    auto n = f.Write(spans, 0);
    benchmark::DoNotOptimize(n);
  }
  std::size_t want = m == mode::Dropped ? 0 : state.iterations() * kBatch;
  if (below->written != want) state.SkipWithError("wrong verdicts");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

BENCHMARK_CAPTURE(arriving, pass_through, mode::PassThrough);
BENCHMARK_CAPTURE(arriving, rules100_admitted_by_last, mode::Admitted);
BENCHMARK_CAPTURE(arriving, rules100_dropped, mode::Dropped);
BENCHMARK_CAPTURE(arriving, rules100_return_traffic, mode::ReturnTraffic);

// Keeps the nanoseconds per packet of each run for the summary line.
class summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // With repetitions, the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && it->second.value > 0 && !r.error_occurred) {
        ns[r.run_name.str()] = 1e9 / it->second.value;
      }
    }
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  summary rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const std::string& name) {
    auto it = rep.ns.find("arriving/" + name);
    return it == rep.ns.end() ? -1.0 : it->second;
  };
  fmt::print("filter ns per packet with 100 rules: admitted by the last rule {:.1f}, dropped {:.1f}, "
             "return traffic {:.1f}; pass-through layer {:.1f}\n",
             get("rules100_admitted_by_last"), get("rules100_dropped"), get("rules100_return_traffic"),
             get("pass_through"));
  benchmark::Shutdown();
  return 0;
}
