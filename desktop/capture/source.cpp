#include "desktop/capture/source.h"


#include "desktop/remote/media.h"
#include "desktop/remote/protocol.h"
#include "internal/jsonx/base64.h"
#include "internal/task/group.h"

namespace qm::capture {

void Feed::Frame(std::span<const uint8_t> au, bool key, int width, int height) {
  bool askKey = false;
  {
    task::MutexLock lock(mu_);
    if (key) {
      auto codec = remote::AvcCodecString(au);
      if (codec && (*codec != codec_ || width != w_ || height != h_)) {
        codec_ = *codec;
        w_ = width;
        h_ = height;
        // A new format throws away what waits in the old one.
        frames_.clear();
        config_ = remote::VideoConfigMessage(codec_, w_, h_);
      }
    }
    if (codec_.empty() || (needKey_ && !key)) return;
    if (frames_.size() < kFrameQueue) {
      frames_.push_back(remote::SourceFrame(key ? remote::kKeyFrame : remote::kDeltaFrame, au));
      needKey_ = false;
    } else if (!needKey_) {
      needKey_ = true;  // one key-frame request per overflow
      askKey = true;
    }
  }
  if (askKey && src_ != nullptr) src_->Keyframe();
  ready_.Notify();
}

void Feed::Audio(std::span<const uint8_t> packet) {
  if (packet.empty()) return;
  {
    task::MutexLock lock(mu_);
    if (audio_.size() >= kAudioQueue) return;
    audio_.push_back(remote::SourceFrame(remote::kAudioPacket, packet));
  }
  ready_.Notify();
}

void Feed::AudioConfig(std::string_view codec, int sampleRate, int channels, std::span<const uint8_t> description) {
  if (codec == "opus") codec = "";
  std::string text = remote::AudioConfigMessage(sampleRate, channels, codec, jsonx::EncodeBase64(description));
  {
    task::MutexLock lock(mu_);
    if (texts_.size() >= kTextQueue) return;
    texts_.push_back(std::move(text));
  }
  ready_.Notify();
}

void Feed::Fail(std::string why) {
  {
    task::MutexLock lock(mu_);
    if (failedOnce_) return;
    failedOnce_ = true;
    failed_ = std::move(why);
  }
  ready_.Notify();
}

std::vector<Feed::Message> Feed::Take() {
  task::MutexLock lock(mu_);
  std::vector<Message> out;
  if (failed_) {
    out.push_back({Message::Failed, std::move(*failed_)});
    failed_.reset();
    return out;
  }
  if (!texts_.empty()) {
    out.push_back({Message::Text, std::move(texts_.front())});
    texts_.pop_front();
    return out;
  }
  if (!audio_.empty()) {
    out.push_back({Message::Binary, std::move(audio_.front())});
    audio_.pop_front();
    return out;
  }
  if (config_) {
    out.push_back({Message::Text, std::move(*config_)});
    config_.reset();
  }
  if (!frames_.empty()) {
    out.push_back({Message::Binary, std::move(frames_.front())});
    frames_.pop_front();
  }
  return out;
}

int SlotTable::Take() {
  task::MutexLock lock(mu_);
  for (int i = 0; i < kSlots; ++i) {
    if (!inUse_[static_cast<size_t>(i)]) {
      inUse_[static_cast<size_t>(i)] = true;
      return i;
    }
  }
  return -1;
}

void SlotTable::Free(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  task::MutexLock lock(mu_);
  inUse_[static_cast<size_t>(slot)] = false;
}

void SlotTable::SetFeed(int slot, Feed* feed) {
  if (slot < 0 || slot >= kSlots) return;
  feeds_[static_cast<size_t>(slot)].store(feed);
}

Feed* SlotTable::FeedOf(int slot) const {
  if (slot < 0 || slot >= kSlots) return nullptr;
  return feeds_[static_cast<size_t>(slot)].load();
}

NativeCallbacks SlotTable::Callbacks() {
  return {
      .frame =
          [this](int slot, std::span<const uint8_t> au, bool key, int w, int h, clock::MonoTime) {
            if (Feed* f = FeedOf(slot); f != nullptr && !au.empty()) f->Frame(au, key, w, h);
          },
      .audio =
          [this](int slot, std::span<const uint8_t> packet) {
            if (Feed* f = FeedOf(slot)) f->Audio(packet);
          },
      .audioConfig =
          [this](int slot, int rate, int channels) {
            if (Feed* f = FeedOf(slot)) f->AudioConfig("mp4a.40.2", rate, channels, remote::AacAudioSpecificConfig(rate, channels));
          },
      .stopped =
          [this](int slot, const std::string& why) {
            if (Feed* f = FeedOf(slot)) f->Fail(why);
          },
  };
}

SlotTable& SlotTable::Process() {
  static SlotTable table;
  return table;
}

void NativeSource::Keyframe() {
  if (int s = slot_.load(); s >= 0) native_.Keyframe(s);
}

void NativeSource::Pause(bool paused) {
  if (int s = slot_.load(); s >= 0) native_.Pause(s, paused);
}

void NativeSource::Smooth(bool smooth) {
  if (int s = slot_.load(); s >= 0) native_.Smooth(s, smooth);
}

errors::Expected<void> NativeSource::Start(Feed& feed) {
  if (!native_.ScreenAccess(true)) return errors::Fail("{}", native_.AccessDenied());
  int s = slots_.Take();
  if (s < 0) return errors::Fail("too many screens at once");
  slots_.SetFeed(s, &feed);
  slot_.store(s);  // held until Stop, even when the start fails
  if (auto err = native_.Start(s, d_.id, sound_)) return errors::Fail("couldn't share this screen: {}", *err);
  return {};
}

void NativeSource::Stop() {
  int s = slot_.exchange(-1);
  if (s < 0) return;
  native_.Stop(s);
  slots_.SetFeed(s, nullptr);
  slots_.Free(s);
}

bool ApplyHostCommand(std::string_view text, Source& src) {
  auto c = remote::DecodeSourceCommand(text);
  switch (c.cmd) {
    case remote::SourceCommand::Pause:
      src.Pause(true);
      return true;
    case remote::SourceCommand::Resume:
      src.Pause(false);
      return true;
    case remote::SourceCommand::Keyframe:
      src.Keyframe();
      return true;
    case remote::SourceCommand::Quality:
      src.Smooth(c.smooth);
      return true;
    case remote::SourceCommand::Unknown:
      break;
  }
  return false;
}

errors::Expected<void> RunCapture(const std::string& url, const task::Context& quit, Source& src,
                                  const Dialer& dial) {
  auto conn = dial(url, quit);
  if (!conn) return std::unexpected(conn.error());
  Conn& c = **conn;
  Feed feed(&src);
  task::Signal readerEnded;
  task::Group reader;
  // On every way out: the source stops, then the reader ends with the
  // connection.
  struct Cleanup {
    Source& src;
    Conn& c;
    task::Group& reader;
    ~Cleanup() {
      src.Stop();
      c.Close();
      reader.Stop();
    }
  } cleanup{src, c, reader};

  if (auto ok = src.Start(feed); !ok) return ok;
  if (auto r = src.Screen()) {
    if (!c.WriteText(remote::RectMessage(*r))) return {};
  }
  reader.Go([&](const task::Context&) {
    while (auto text = c.ReadText()) (void)ApplyHostCommand(*text, src);
    readerEnded.Notify();
  });
  for (;;) {
    auto got = task::WaitAny(quit, {&feed.Ready(), &readerEnded});
    if (got.Has(1) || quit.Done()) return {};
    // Write everything that waits before sleeping again.
    for (auto batch = feed.Take(); !batch.empty(); batch = feed.Take()) {
      for (auto& m : batch) {
        if (m.kind == Feed::Message::Failed) return errors::Fail("sharing this screen stopped: {}", m.data);
        auto ok = m.kind == Feed::Message::Text ? c.WriteText(m.data) : c.WriteBinary(m.data);
        if (!ok) return {};
      }
      if (quit.Done() || readerEnded.TryReceive()) return {};
    }
  }
}

std::vector<remote::Display> CaptureOrder(const std::vector<remote::Display>& displays) {
  std::vector<remote::Display> out;
  for (auto& d : displays) {
    if (d.main) out.push_back(d);
  }
  for (auto& d : displays) {
    if (!d.main) out.push_back(d);
  }
  return out;
}

errors::Expected<void> Capturer::Primary(const std::string& url, const task::Context& quit) {
  auto order = CaptureOrder(native_.Displays());
  if (order.empty()) return errors::Fail("no screen to share");
  NativeSource src(native_, slots_, order.front(), true);
  return RunCapture(url, quit, src, dial_);
}

errors::Expected<void> Capturer::Helper(int n, const std::string& url, const task::Context& quit) {
  auto order = CaptureOrder(native_.Displays());
  if (n < 1 || n > static_cast<int>(order.size())) return errors::Fail("no monitor {}", n);
  NativeSource src(native_, slots_, order[static_cast<size_t>(n - 1)], false);
  return RunCapture(url, quit, src, dial_);
}

}  // namespace qm::capture
