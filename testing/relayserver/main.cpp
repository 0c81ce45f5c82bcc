// relayserver: the test relay as a program. Prints "tcp <port> udp <port>"
// on one line once it listens, then serves until SIGINT or SIGTERM.
//
//   relayserver [--listen 127.0.0.1:0] [--no-udp] [--refuse-upgrade]
//               [--error-frame TEXT] [--oversize-header] [--short-receive]
//               [--silence] [--drop-after-welcome] [--verbose]
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/logger/logger.h"
#include "testing/relayserver/server.h"

int main(int argc, char** argv) {
  using qm::relaytest::Options;
  Options opts;
  bool refuse = false, errorFrame = false, oversize = false, shortRecv = false, silence = false, drop = false;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "relayserver: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      opts.listen = value();
    } else if (a == "--no-udp") {
      opts.udp = false;
    } else if (a == "--refuse-upgrade") {
      refuse = true;
    } else if (a == "--error-frame") {
      errorFrame = true;
      opts.errorText = value();
    } else if (a == "--oversize-header") {
      oversize = true;
    } else if (a == "--short-receive") {
      shortRecv = true;
    } else if (a == "--silence") {
      silence = true;
    } else if (a == "--drop-after-welcome") {
      drop = true;
    } else if (a == "--verbose") {
      opts.logf = qm::logger::Stderr(qm::logger::Stamp::TimeOfDay);
    } else {
      std::fprintf(stderr, "relayserver: unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  // Every thread inherits the blocked signals; main takes them with sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto srv = qm::relaytest::Server::Start(opts);
  if (!srv) {
    std::fprintf(stderr, "relayserver: %s\n", srv.error().what());
    return 1;
  }
  auto& f = (*srv)->faults();
  f.refuseUpgrade = refuse;
  f.errorFrame = errorFrame;
  f.oversizeHeader = oversize;
  f.shortReceive = shortRecv;
  f.silence = silence;
  f.dropAfterWelcome = drop;

  std::printf("tcp %u udp %u\n", unsigned((*srv)->TCPPort()), unsigned((*srv)->UDPPort()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  (*srv)->Close();
  return 0;
}
