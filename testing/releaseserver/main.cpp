// releaseserver [--listen addr] [--platform linux] VERSION PACKAGE: serves
// PACKAGE as the latest release VERSION, prints the channel's base address
// and its release key, and serves until stopped.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/releaseserver/server.h"

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::string listen = "127.0.0.1:0", platform = "linux";
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--listen" || a == "--platform") && i + 1 < argc) {
      (a == "--listen" ? listen : platform) = argv[++i];
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 2) {
    std::cerr << "usage: releaseserver [--listen addr] [--platform name] VERSION PACKAGE\n";
    return 2;
  }
  std::ifstream in(rest[1], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in) {
    std::cerr << "releaseserver: cannot read " << rest[1] << "\n";
    return 1;
  }
  auto s = qm::releasetest::Server::Start(listen);
  if (!s) {
    std::cerr << "releaseserver: " << s.error().message() << "\n";
    return 1;
  }
  std::string name = rest[1].substr(rest[1].find_last_of('/') + 1);
  qm::releasetest::Release r;
  r.version = rest[0];
  r.platform = platform;
  r.name = name;
  r.package = bytes.str();
  (*s)->Publish(r);
  std::cout << (*s)->URL() << "/download " << (*s)->Key().PublicBase64() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
