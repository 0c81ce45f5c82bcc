// wakeup: what it costs to wake a thread that waits on another core, by how
// long that core was idle before. Two threads bounce a byte through two
// pipes; the first sleeps for the gap between round trips, so that the
// other's core idles for about that long before each wake-up. Each round
// trip is two wake-ups. A data path that hands a packet from thread to
// thread pays one such wake-up per hand-over whenever traffic is sparse (a
// request and its response), so this is the floor under its latency.
//
//   wakeup [--trips N]
//
// Prints the median and the 90th percentile round trip by gap, for the two
// threads on two cores and on one core (where no core is woken), and ends
// with "wake-up after 200 us idle: U us", U half the median cross-core round
// trip at that gap.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

struct Result {
  double p50 = 0, p90 = 0;
};

// Round trips between a thread on cpu a and one on cpu b, with gap between
// them. Exits if a pipe fails.
Result trips(int a, int b, std::chrono::microseconds gap, int n) {
  int ping[2], pong[2];
  if (::pipe(ping) != 0 || ::pipe(pong) != 0) std::exit(1);
  std::thread other([&] {
    pin(b);
    char c;
    while (::read(ping[0], &c, 1) == 1 && c != 'q') {
      if (::write(pong[1], &c, 1) != 1) break;
    }
  });
  pin(a);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  char c = 'x';
  for (int i = 0; i < n; i++) {
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
    auto t0 = Clock::now();
    if (::write(ping[1], &c, 1) != 1 || ::read(pong[0], &c, 1) != 1) std::exit(1);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  c = 'q';
  (void)::write(ping[1], &c, 1);
  other.join();
  for (int fd : {ping[0], ping[1], pong[0], pong[1]}) ::close(fd);
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

}  // namespace

int main(int argc, char** argv) {
  int n = 3000;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--trips") == 0 && i + 1 < argc) {
      n = std::max(10, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--trips N]\n", argv[0]);
      return 2;
    }
  }
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; c++) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.size() < 2) {
    std::fprintf(stderr, "wakeup: needs two cores\n");
    return 1;
  }
  std::printf("round trip of two wake-ups through pipes, %d trips per row, us\n", n);
  std::printf("%10s %14s %14s %14s %14s\n", "idle us", "2 cores p50", "2 cores p90", "1 core p50", "1 core p90");
  double at200 = 0;
  for (int gap : {0, 20, 50, 100, 200, 500}) {
    Result two = trips(cpus[0], cpus[1], std::chrono::microseconds(gap), n);
    Result one = trips(cpus[0], cpus[0], std::chrono::microseconds(gap), n);
    std::printf("%10d %14.1f %14.1f %14.1f %14.1f\n", gap, two.p50, two.p90, one.p50, one.p90);
    if (gap == 200) at200 = two.p50 / 2;
  }
  std::printf("wake-up after 200 us idle: %.1f us\n", at200);
}
