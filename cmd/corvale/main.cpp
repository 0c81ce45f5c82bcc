#include <cstdlib>
#include <iostream>

#include "cmd/corvale/dispatch.h"

int main(int argc, char** argv) {
  qm::corvale::Env env{std::cout, std::cerr, qm::logger::Stderr(qm::logger::Stamp::TimeOfDay),
                       [](std::string_view name) {
                         const char* v = std::getenv(std::string(name).c_str());
                         return std::string(v != nullptr ? v : "");
                       }};
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = qm::corvale::Main(env, args);
  std::cout.flush();
  return status;
}
