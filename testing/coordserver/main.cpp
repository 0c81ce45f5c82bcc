// coordserver: the test coordination server as a program.
//
//   coordserver [--listen 127.0.0.1:0] [--domain mesh.test] [--hold 20s]
//               [--login-ttl 10m] [--auth-key KEY]...
//
// Prints "listening on http://<address>" on standard output once it serves,
// then serves until SIGINT, SIGTERM or POST /test/close with no "seconds".
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "internal/logger/logger.h"
#include "internal/text/text.h"
#include "testing/coordserver/server.h"

int main(int argc, char** argv) {
  using namespace qm;
  // Every answer to a machine of a large network is a text of megabytes,
  // made and copied a few times on its way out, on whichever thread serves
  // the request. Memory given back is kept for the next answer, whatever
  // thread it comes to, instead of being returned to the system and taken
  // anew, untouched, each time (which costs more here than the copying).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  coordtest::Options opts;
  opts.logf = logger::Stderr(logger::Stamp::TimeOfDay);
  auto usage = [] {
    fmt::print(stderr,
               "usage: coordserver [--listen addr] [--domain name] [--hold 20s] [--login-ttl 10m] [--auth-key key]...\n");
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") return usage(), 0;
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--listen") {
      opts.listen = v;
    } else if (a == "--domain") {
      opts.domain = v;
    } else if (a == "--auth-key") {
      opts.authKeys.push_back(v);
    } else if (a == "--hold" || a == "--login-ttl") {
      auto d = text::ParseDuration(v);
      if (!d) {
        fmt::print(stderr, "coordserver: {} {}: {}\n", a, v, d.error());
        return 2;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
      (a == "--hold" ? opts.hold : opts.loginTTL) = ms;
    } else {
      return usage();
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = coordtest::Server::Start(opts);
  if (!server) {
    fmt::print(stderr, "coordserver: {}\n", server.error());
    return 1;
  }
  fmt::print("listening on {}\n", (*server)->URL());
  std::fflush(stdout);

  std::thread([&set, s = server->get()] {
    int sig = 0;
    sigwait(&set, &sig);
    s->Close();
  }).detach();
  (*server)->WaitClosed();
  (*server)->Close();
  return 0;
}
