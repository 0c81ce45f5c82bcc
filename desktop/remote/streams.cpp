#include "desktop/remote/streams.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace qm::remote {

namespace {

using Json = nlohmann::ordered_json;

Json rectJson(const Rect& r, bool primary) {
  Json j = Json::object();
  j["x"] = r.x;
  j["y"] = r.y;
  j["w"] = r.w;
  j["h"] = r.h;
  if (primary) j["primary"] = true;
  return j;
}

}  // namespace

std::vector<Display> SortedDisplays(std::vector<Display> ds) {
  std::stable_sort(ds.begin(), ds.end(), [](const Display& a, const Display& b) {
    if (a.bounds.x != b.bounds.x) return a.bounds.x < b.bounds.x;
    return a.bounds.y < b.bounds.y;
  });
  return ds;
}

std::string ViewMessage(const std::vector<Display>& screens, int sel, const std::vector<ShownStream>& streams,
                        bool waiting) {
  Json j = Json::object();
  j["t"] = "view";
  Json list = Json::array();
  for (const auto& d : screens) list.push_back(rectJson(d.bounds, d.main));
  j["screens"] = std::move(list);
  j["sel"] = sel;
  Json shown = Json::array();
  for (const auto& s : streams) {
    Json e = Json::object();
    e["s"] = s.s;
    if (s.rect) e["rect"] = rectJson(*s.rect, false);
    shown.push_back(std::move(e));
  }
  j["streams"] = std::move(shown);
  j["waiting"] = waiting;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Streams::Streams(Outbox& out, std::string captureURL, StreamHooks hooks)
    : out_(out), url_(std::move(captureURL)), hooks_(std::move(hooks)) {}

void Streams::Register(int k, const std::shared_ptr<SourceConn>& conn) {
  task::MutexLock lock(capMu_);
  auto& st = streams_[k];
  if (st.conn && st.conn != conn) st.conn->Close();
  st = Stream{conn, std::nullopt, k == 0, false};
  if (k != 0) conn->SendText(PauseCommand());
  if (smooth_.load()) conn->SendText(QualityCommand(true));
}

void Streams::Remove(int k, const std::shared_ptr<SourceConn>& conn) {
  {
    task::MutexLock lock(capMu_);
    auto it = streams_.find(k);
    if (it != streams_.end() && it->second.conn == conn) streams_.erase(it);
  }
  conn->Close();
}

void Streams::OnSourceMessage(int k, bool binary, std::string data) {
  auto msg = ClassifySourceMessage(binary, data);
  switch (msg.kind) {
    case SourceMessage::Ignore:
      return;
    case SourceMessage::Audio:
      // Only the primary stream carries the system sound.
      if (k == 0 && audio_.load()) out_.Offer({WsMsg::Binary, std::move(data)});
      return;
    case SourceMessage::Video:
      passFrame(k, std::move(data));
      return;
    case SourceMessage::RectMsg: {
      bool changed = false;
      {
        task::MutexLock lock(capMu_);
        auto it = streams_.find(k);
        if (it != streams_.end() && it->second.rect != msg.rect) {
          it->second.rect = msg.rect;
          changed = true;
        }
      }
      if (changed) hooks_.go([this] { ResolveView(); });
      return;
    }
    case SourceMessage::Forward:
      forwardText(k, std::move(data));
      return;
  }
}

void Streams::passFrame(int k, std::string data) {
  {
    task::MutexLock lock(capMu_);
    auto it = streams_.find(k);
    if (it == streams_.end() || !it->second.active) return;
    if (it->second.needKey) {
      if (static_cast<uint8_t>(data[0]) != kKeyFrame) return;
      it->second.needKey = false;
    }
  }
  bool queued;
  {
    task::MutexLock lock(fmtMu_);
    if (multi_.load()) {
      queued = out_.Offer({WsMsg::Binary, MultiStreamFrame(k, data)});
    } else {
      if (k != 0) return;
      queued = out_.Offer({WsMsg::Binary, std::move(data)});
    }
  }
  if (queued) return;
  {
    task::MutexLock lock(capMu_);
    auto it = streams_.find(k);
    if (it != streams_.end()) it->second.needKey = true;
  }
  hooks_.go([this, k] { toStream(k, KeyframeCommand()); });
}

void Streams::forwardText(int k, std::string text) {
  task::MutexLock lock(fmtMu_);
  if (multi_.load()) {
    out_.PutText(WithStreamIndex(text, k));
  } else if (k == 0) {
    out_.PutText(std::move(text));
  }
}

void Streams::toStream(int k, const std::string& text) {
  task::MutexLock lock(capMu_);
  auto it = streams_.find(k);
  if (it != streams_.end()) it->second.conn->SendText(text);
}

void Streams::toAllStreams(const std::string& text) {
  std::vector<int> ks;
  {
    task::MutexLock lock(capMu_);
    for (const auto& [k, st] : streams_) ks.push_back(k);
  }
  for (int k : ks) toStream(k, text);
}

void Streams::SetSmooth(bool on) {
  smooth_.store(on);
  toAllStreams(QualityCommand(on));
}

void Streams::SetMulti() {
  {
    task::MutexLock lock(fmtMu_);
    if (!multi_.load() && out_.PutText(MultiMessage())) multi_.store(true);
  }
  ResolveView();
}

void Streams::SelectView(int i) {
  {
    task::MutexLock lock(viewMu_);
    sel_ = i;
  }
  ResolveView();
}

std::optional<Rect> Streams::InputRect(int k) const {
  task::MutexLock lock(capMu_);
  auto it = streams_.find(multi_.load() ? k : 0);
  if (it == streams_.end()) return std::nullopt;
  return it->second.rect;
}

void Streams::CloseAll() {
  task::MutexLock lock(capMu_);
  for (auto& [k, st] : streams_) st.conn->Close();
}

std::optional<int> Streams::helperForLocked(const Display& m, const std::vector<Display>& sorted) {
  std::vector<Display> order;
  for (const auto& d : sorted) {
    if (d.main) order.push_back(d);
  }
  for (const auto& d : sorted) {
    if (!d.main) order.push_back(d);
  }
  int pos = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == m) pos = static_cast<int>(i) + 1;
  }
  std::vector<int> candidates;
  if (pos > 0) candidates.push_back(pos);
  for (int slot = 1; slot <= static_cast<int>(sorted.size()); ++slot) {
    if (slot != pos) candidates.push_back(slot);
  }
  for (int c : candidates) {
    auto it = streams_.find(c);
    if (it == streams_.end()) {
      if (hooks_.helperRunning(c)) return std::nullopt;
      return c;
    }
    if (!it->second.rect) return std::nullopt;
  }
  return std::nullopt;
}

void Streams::ResolveView() {
  if (!multi_.load()) return;
  task::MutexLock view(viewMu_);
  const auto mons = SortedDisplays(hooks_.displays());
  const int n = static_cast<int>(mons.size());
  int f = -2;
  bool waiting = false;
  std::vector<int> toStart, toPause, toResume;
  std::vector<ShownStream> list;
  {
    task::MutexLock lock(capMu_);
    f = sel_ < n ? sel_ : -2;
    std::vector<int> wanted;
    if (n < 2) {
    } else if (f == -1) {
      for (int i = 0; i < n; ++i) wanted.push_back(i);
    } else if (f >= 0) {
      wanted.push_back(f);
    } else {
      auto s0 = streams_.find(0);
      if (s0 != streams_.end() && s0->second.rect) {
        f = -2;
        for (int i = 0; i < n; ++i) {
          if (mons[i].bounds == *s0->second.rect) {
            f = i;
            wanted.push_back(i);
            break;
          }
        }
      }
    }
    std::set<int> shown;
    for (int w : wanted) {
      bool found = false;
      for (const auto& [k, st] : streams_) {  // ascending index
        if (st.rect && *st.rect == mons[w].bounds) {
          shown.insert(k);
          found = true;
          break;
        }
      }
      if (found) continue;
      waiting = true;
      auto slot = helperForLocked(mons[w], mons);
      if (slot && std::find(toStart.begin(), toStart.end(), *slot) == toStart.end()) toStart.push_back(*slot);
    }
    if (shown.empty()) {
      if (waiting) {
        for (const auto& [k, st] : streams_) {
          if (st.active) shown.insert(k);
        }
      } else {
        shown.insert(0);
      }
    }
    for (auto& [k, st] : streams_) {
      const bool show = shown.contains(k);
      if (show && !st.active) {
        st.needKey = true;
        toResume.push_back(k);
      } else if (!show && st.active) {
        toPause.push_back(k);
      }
      st.active = show;
      if (show) list.push_back({k, n >= 2 ? st.rect : std::nullopt});
    }
  }
  // The map iterates in index order, so the list is sorted already.
  for (int k : toPause) toStream(k, PauseCommand());
  for (int k : toResume) {
    toStream(k, ResumeCommand());
    toStream(k, KeyframeCommand());
  }
  for (int slot : toStart) {
    auto started = hooks_.startHelper(slot, fmt::format("{}&screen={}", url_, slot));
    if (!started) hooks_.logf("remote: capture helper {}: {}", slot, started.error().message());
  }
  out_.PutText(ViewMessage(mons, n < 2 ? -2 : f, list, waiting));
}

}  // namespace qm::remote
