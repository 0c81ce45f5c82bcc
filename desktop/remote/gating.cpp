#include "desktop/remote/gating.h"

#include <algorithm>

#include "internal/jsonx/jsonx.h"

namespace qm::remote {

namespace {

std::string dumpCompact(const jsonx::Json& j) {
  return j.dump(-1, ' ', false, jsonx::Json::error_handler_t::replace);
}

class noPads final : public Pads {
 public:
  void Close() override {}
  void Unplug(int) override {}
  errors::Expected<void> Update(int, std::span<const int32_t>) override {
    return errors::Fail("{}", kPadsRefusal);
  }
};

template <class T>
void eraseValue(std::vector<T>& v, const T& x) {
  v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

std::chrono::nanoseconds LocalActivity::Since() const {
  const int64_t last = last_.load();
  if (last == kNone) return kNever;
  const int64_t now = clk_.MonoNow().time_since_epoch().count();
  return clock::MonoTime::duration(now - last);
}

bool MayInput(std::atomic<bool>& yielded, InputEvent& ev, bool localActive) {
  if (localActive) yielded.store(true);
  if (!yielded.load()) return true;
  const ViewerOp op = OpOf(ev.t);
  // Releases always pass, so that nothing stays pressed.
  if (op == ViewerOp::Up) {
    ev.stay = true;
    return true;
  }
  if ((op == ViewerOp::Key && !ev.down) || (op == ViewerOp::Pad && ev.p.empty())) return true;
  if (localActive) return false;
  // After local quiet, a deliberate action takes control back; pointer motion
  // alone does not.
  const bool takesBack = op == ViewerOp::Down || op == ViewerOp::Wheel || op == ViewerOp::Focus ||
                         (op == ViewerOp::Key && ev.down) || (op == ViewerOp::Pad && !ev.p.empty());
  if (!takesBack) return false;
  yielded.store(false);
  return true;
}

std::unique_ptr<Pads> NoPads() { return std::make_unique<noPads>(); }

std::string ClipMessage(std::string_view text) {
  jsonx::Json j = jsonx::Json::object();
  j["t"] = "clip";
  j["text"] = text;
  return dumpCompact(j);
}

std::string PadsMessage(std::string_view why) {
  jsonx::Json j = jsonx::Json::object();
  j["t"] = "pads";
  j["ok"] = false;
  j["why"] = why;
  return dumpCompact(j);
}

void SessionInput::Handle(InputEvent ev, const std::optional<Rect>& rect) {
  if (o_.self || o_.limits->viewOnly.load()) return;
  if (!MayInput(*o_.yielded, ev, o_.local->ActiveNow())) return;
  const ViewerOp op = OpOf(ev.t);
  if (op == ViewerOp::Pad) {
    pad(ev);
    return;
  }
  if (op == ViewerOp::Focus) {
    if (o_.sink.focus) o_.sink.focus(ev.id);
    return;
  }
  if (ev.here) ev.stay = true;
  std::vector<InputEvent> extra;
  if (op == ViewerOp::Key && !ev.raw && o_.macHost) {
    extra = start_.See(ev.code, ev.down, o_.viewerOS);
    ev.code = HostKey(ev.code, o_.viewerOS);
  }
  o_.sink.inject(rect, ev);
  if (op == ViewerOp::Key) {
    if (!ev.down) {
      eraseValue(heldKeys_, ev.code);
    } else if (heldKeys_.size() < kMaxHeldKeys && !contains(heldKeys_, ev.code)) {
      heldKeys_.push_back(ev.code);
    }
  } else if ((op == ViewerOp::Down || op == ViewerOp::Up) && ev.b >= 0 && ev.b <= 2) {
    if (op == ViewerOp::Up) {
      eraseValue(heldButtons_, ev.b);
    } else if (!contains(heldButtons_, ev.b)) {
      heldButtons_.push_back(ev.b);
    }
  }
  for (const auto& e : extra) o_.sink.inject(std::nullopt, e);
}

void SessionInput::pad(const InputEvent& ev) {
  if (ev.i < 0 || ev.i > 3) return;
  if (!pads_) pads_ = o_.sink.makePads ? o_.sink.makePads() : nullptr;
  if (!pads_) pads_ = NoPads();
  if (ev.p.empty()) {
    pads_->Unplug(ev.i);
    return;
  }
  if (ev.p.size() != 7) return;
  auto updated = pads_->Update(ev.i, ev.p);
  if (updated || padsRefused_) return;
  padsRefused_ = true;
  o_.logf("remote controller: {}", updated.error());
  if (o_.queueText) o_.queueText(PadsMessage(updated.error().message()));
}

void SessionInput::Release() {
  for (const auto& code : heldKeys_) {
    InputEvent ev;
    ev.t = "key";
    ev.code = code;
    ev.down = false;
    ev.raw = true;
    o_.sink.inject(std::nullopt, ev);
  }
  for (int b : heldButtons_) {
    InputEvent ev;
    ev.t = "up";
    ev.b = b;
    ev.stay = true;
    o_.sink.inject(std::nullopt, ev);
  }
  heldKeys_.clear();
  heldButtons_.clear();
  if (pads_) {
    pads_->Close();
    pads_.reset();
  }
}

void TellLocalUse(Outbox& out, std::atomic<bool>& yielded, const LocalActivity& local) {
  const task::Context& ctx = out.context();
  bool told = false;
  while (!ctx.Done()) {
    if (local.ActiveNow()) yielded.store(true);
    const bool now = yielded.load();
    if (now != told) {
      if (!out.PutText(LocalMessage(now))) return;
      told = now;
    }
    if (!ctx.Sleep(kTellEvery)) return;
  }
}

errors::Expected<void> CheckedClipboard::SetText(const std::string& text) {
  set_(text);
  if (get_() != text) return errors::Fail("the clipboard didn't take the text");
  return {};
}

void SessionClipboard::FromViewer(std::string text) {
  if (text.empty() || text.size() > kMaxClipBytes || limits_.noClip.load()) return;
  {
    task::MutexLock lock(mu_);
    clipIn_ = text;
  }
  if (auto set = sys_.SetText(text); !set) logf_("remote clipboard: {}", set.error());
}

void SessionClipboard::Watch(Outbox& out) {
  const task::Context& ctx = out.context();
  std::optional<std::string> last;
  if (auto first = sys_.Text()) last = std::move(*first);
  while (ctx.Sleep(kClipPollEvery)) {
    auto text = sys_.Text();
    if (!text || (last && *text == *last)) continue;
    bool fromViewer;
    {
      task::MutexLock lock(mu_);
      fromViewer = *text == clipIn_;
    }
    if (!fromViewer && !text->empty() && text->size() <= kMaxClipBytes && !limits_.noClip.load()) {
      if (!out.PutText(ClipMessage(*text))) return;
    }
    last = std::move(*text);
  }
}

}  // namespace qm::remote
