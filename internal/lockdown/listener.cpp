#include "internal/lockdown/listener.h"

#include <algorithm>
#include <optional>
#include <string>

#include "internal/text/text.h"

namespace qm::lockdown {

void ListenForKnocks(const task::Context& ctx, lockdownSystem& sys, const KnockHandler& handler,
                     const logger::Logf& logf, std::string_view area, const std::function<void(bool)>& holding) {
  const clock::Clock& clk = ctx.Clock();
  std::chrono::nanoseconds wait = kListenRetryFirst;
  std::optional<std::string> failing;  // the last reason logged, while failing
  clock::MonoTime loggedAt{};
  for (;;) {
    bool held = false;
    auto r = sys.Listen(ctx, handler, [&] {
      held = true;
      if (failing) logf("{}: listening for the emergency key again", area);
      failing.reset();
      wait = kListenRetryFirst;
      if (holding) holding(true);
    });
    if (held && holding) holding(false);
    if (ctx.Done()) return;
    const std::string why = r ? std::string("the knock socket closed") : r.error().message();
    const clock::MonoTime now = clk.MonoNow();
    if (!failing || *failing != why || now - loggedAt >= kListenRemind) {
      logf("{}: can't listen for the emergency key: {}; trying again in {}", area, why, text::FormatDuration(wait));
      failing = why;
      loggedAt = now;
    }
    if (!ctx.Sleep(wait)) return;
    wait = std::min<std::chrono::nanoseconds>(wait * 2, kListenRetryMax);
  }
}

}  // namespace qm::lockdown
