// Drives a fuzz target without libFuzzer: runs every seed file given on the
// command line, then a fixed number of deterministic mutations of them
// (bit flips, cuts, splices, random bytes). A short, bounded run for CI; the
// coverage-guided run needs the clang build (-DQM_FUZZ=ON).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::vector<std::vector<std::uint8_t>> seeds;
  long runs = 20000;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.rfind("-runs=", 0) == 0) {
      runs = std::strtol(arg.c_str() + 6, nullptr, 10);
      continue;
    }
    std::filesystem::path p(arg);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

  std::mt19937_64 rng(0x5eed);
  for (long r = 0; r < runs; r++) {
    std::vector<std::uint8_t> in = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      switch (rng() % 5) {
        case 0:
          if (!in.empty()) in[rng() % in.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          if (!in.empty()) in.resize(rng() % in.size());
          break;
        case 2:
          in.push_back(static_cast<std::uint8_t>(rng()));
          break;
        case 3:
          if (!in.empty()) in[rng() % in.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 4: {
          const auto& other = seeds[rng() % seeds.size()];
          if (!other.empty() && !in.empty()) {
            std::size_t at = rng() % in.size();
            std::size_t from = rng() % other.size();
            in.resize(at);
            in.insert(in.end(), other.begin() + static_cast<long>(from), other.end());
          }
          break;
        }
      }
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  return 0;
}
