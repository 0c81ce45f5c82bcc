#include <cstdio>
#include <string_view>

#include "internal/version/version.h"

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version") {
    std::printf("%.*s\n", static_cast<int>(qm::version::kVersion.size()), qm::version::kVersion.data());
    return 0;
  }
  std::fprintf(stderr, "usage: %.*s version\n", static_cast<int>(qm::version::kProgramName.size()),
               qm::version::kProgramName.data());
  return 2;
}
