// Time to classify one 64 KiB copy (Rules::Allows: kind, then the secret
// detector with the full leak-rule table) for ordinary text and for code,
// beside the peer in the same run: the leak-rule table alone with every
// rule's pattern run, as without the keyword skip.
//   clipfilterbench [rounds]
// Inputs are this repository's own files cut to 64 KiB: DEVELOPERS.md for
// text, internal/daemon/routes.cpp for code (tokens, keys and passwords are
// everywhere in it, so many rules' keywords occur).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/clipfilter/clipfilter.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string fill(const char* rel) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string one = ss.str(), out;
  if (one.empty()) {
    fmt::print(stderr, "clipfilterbench: can't read {}\n", rel);
    std::exit(1);
  }
  while (out.size() < qm::clipfilter::kMaxTextBytes) out += one;
  out.resize(qm::clipfilter::kMaxTextBytes);
  return out;
}

template <class F>
double medianMicros(int rounds, F f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto start = clock_type::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
  if (rounds < 1) rounds = 1;
  auto start = clock_type::now();
  (void)qm::clipfilter::LooksSecret("warm-up");
  fmt::print("leak-rule table: {} rules compiled in {:.1f} ms\n", qm::clipfilter::leakRuleIDs().size(),
             std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
  const qm::clipfilter::Rules rules;
  for (auto [name, rel] : {std::pair{"text", "DEVELOPERS.md"}, std::pair{"code", "internal/daemon/routes.cpp"}}) {
    std::string input = fill(rel);
    auto verdict = rules.Allows(input);
    double ours = medianMicros(rounds, [&] { (void)rules.Allows(input); });
    double table = medianMicros(rounds, [&] { (void)qm::clipfilter::gitleaks(input); });
    double every = medianMicros(rounds, [&] { (void)qm::clipfilter::gitleaks(input, false); });
    fmt::print("64 KiB {} (kind {}, {}): classify {:.0f} us; leak table with keyword skip {:.0f} us, "
               "every pattern run {:.0f} us\n",
               name, qm::clipfilter::KindOf(input), verdict.ok ? "allowed" : verdict.reason, ours, table, every);
  }
}
