#include "desktop/remote/session.h"

namespace qm::remote {

void Outbox::EndWith(const CloseReason& r, const std::function<void()>& end) {
  if (q_.Push(ctx_, WsMsg{WsMsg::Text, ClosedMessage(r), true}, kCloseSlotWait)) return;
  if (ctx_.Done()) return;
  end();
}

void SendLoop(Outbox& out, const FrameWriter& write) {
  const task::Context& ctx = out.context();
  auto nextPing = ctx.MonoNow() + kPingEvery;
  while (!ctx.Done()) {
    auto now = ctx.MonoNow();
    std::optional<WsMsg> m;
    if (now < nextPing) {
      m = out.queue().Pop(ctx, nextPing - now);
      if (ctx.Done()) return;
    }
    if (!m) {
      if (ctx.MonoNow() < nextPing) continue;
      nextPing += kPingEvery;
      m = WsMsg{WsMsg::Ping, {}};
    }
    if (!write(*m, kWriteTimeout) || m->last) return;
  }
}

std::optional<Admission::Decision> Admission::Register(const std::string& id) {
  task::MutexLock lock(mu_);
  if (session_ || !pending_.empty()) return std::nullopt;
  auto d = std::make_shared<task::Queue<bool>>(1);
  pending_[id] = d;
  return d;
}

void Admission::Decide(const std::string& id, bool accept) {
  task::MutexLock lock(mu_);
  auto it = pending_.find(id);
  if (it != pending_.end()) it->second->TryPush(accept);
}

bool Admission::Settle(const std::string& id, Outcome outcome) {
  task::MutexLock lock(mu_);
  pending_.erase(id);
  if (outcome != Outcome::kAccepted || session_) return false;
  session_ = id;
  return true;
}

void Admission::Finish(const std::string& id) {
  task::MutexLock lock(mu_);
  if (session_ == id) session_.reset();
}

bool Admission::IsSession(const std::string& id) const {
  task::MutexLock lock(mu_);
  return session_ == id;
}

std::optional<std::string> Admission::Session() const {
  task::MutexLock lock(mu_);
  return session_;
}

bool AwaitDecision(const task::Context& session, task::Queue<bool>& decision) {
  auto answer = decision.Pop(session, kDecisionTime);
  return answer.value_or(false) && !session.Done();
}

void ReportLoop(Outbox& out, LiveLimits& limits, const ReportHooks& hooks) {
  const task::Context& ctx = out.context();
  while (!ctx.Done()) {
    Limits now = ReadLimits(hooks.has);
    Limits before{limits.viewOnly.load(), limits.noClip.load()};
    if (now != before) {
      limits.Set(now);
      out.PutText(LimitsMessage(now.viewOnly, !now.noClip));
    }
    if (auto ending = EndingFor(hooks.report("on"))) {
      hooks.ended(*ending);
      ctx.Wait();
      break;
    }
    ctx.Sleep(kReportEvery);
  }
  hooks.report("off");
}

}  // namespace qm::remote
