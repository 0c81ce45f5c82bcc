// update-download BASE KEY: fetches and verifies the release channel's
// manifest at BASE ("<server>/download") with the release key KEY, downloads
// and checks the linux package into a fresh folder, and prints the time it
// took and the process's peak resident memory (VmHWM). `run` sets up a
// release server with a large package and runs this.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>

#include "internal/files/tempdir.h"
#include "internal/update/update.h"

namespace {

std::string peakRSS() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm;
  if (argc != 3) {
    fmt::print(stderr, "usage: update-download BASE KEY\n");
    return 2;
  }
  update::Channel ch(update::Config{.releaseKey = argv[2], .platform = update::Linux(false)});
  auto start = std::chrono::steady_clock::now();
  auto m = ch.Fetch(task::Context(), argv[1]);
  if (!m) {
    fmt::print(stderr, "update-download: {}\n", m.error().message());
    return 1;
  }
  files::TempDir dir;
  auto path = ch.Download(task::Context(), argv[1], dir / "update", *m);
  if (!path) {
    fmt::print(stderr, "update-download: {}; peak RSS{}\n", path.error().message(), peakRSS());
    return 1;
  }
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("release {} ({} bytes) in {:.1f} s; peak RSS{}\n", m->version, m->files.at("linux").size, took,
             peakRSS());
  return 0;
}
