// Capture sources: a producer that captures one display, encodes it and
// sends it to the remote host over the loopback capture websocket.
//
//   source -> host   {"t":"rect",...} first; "config" before the first video
//                    frame and before a key frame that changes the codec text
//                    or picture size; "audio-config" before the first audio
//                    packet; binary: kind byte (1 key, 0 delta, 2 audio) and
//                    payload, one message per frame.
//   host -> source   {"t":"pause"}, {"t":"resume"}, {"t":"keyframe"},
//                    {"t":"quality","smooth":bool}; anything else is ignored.
//
// Between the native encoder threads and the websocket sits a Feed of short
// queues that drop instead of waiting: latency over completeness.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/capture/native.h"
#include "desktop/remote/display.h"
#include "internal/errors/errors.h"
#include "internal/task/context.h"
#include "internal/task/mutex.h"
#include "internal/task/signal.h"

namespace qm::capture {

class Feed;

// One producer of a capture websocket.
class Source {
 public:
  virtual ~Source() = default;
  // The next encoded picture is a key frame.
  virtual void Keyframe() = 0;
  // Stops or restarts sending pictures.
  virtual void Pause(bool paused) = 0;
  // The captured rectangle in global display points.
  virtual std::optional<remote::Rect> Screen() = 0;
  virtual void Smooth(bool smooth) = 0;
  // Begins capturing into the feed.
  virtual errors::Expected<void> Start(Feed& feed) = 0;
  // Ends capturing; safe when Start failed or never ran, and when called twice.
  virtual void Stop() = 0;
};

// Queue sizes between the encoders and the websocket.
inline constexpr size_t kFrameQueue = 8, kConfigQueue = 1, kTextQueue = 4, kAudioQueue = 32;

// The queues of one running source. Frame runs on the source's encoder
// thread one call at a time; Audio, AudioConfig and Fail may run on others.
class Feed {
 public:
  explicit Feed(Source* src) : src_(src) {}

  // One encoded access unit (Annex B).
  void Frame(std::span<const uint8_t> au, bool key, int width, int height) QM_EXCLUDES(mu_);
  // One audio packet (without the kind byte); dropped when 32 wait.
  void Audio(std::span<const uint8_t> packet) QM_EXCLUDES(mu_);
  // The audio set-up; dropped when 4 texts wait.
  void AudioConfig(std::string_view codec, int sampleRate, int channels, std::span<const uint8_t> description)
      QM_EXCLUDES(mu_);
  // Why the capture stopped; only the first call counts.
  void Fail(std::string why) QM_EXCLUDES(mu_);

  // What the run loop writes next.
  struct Message {
    enum Kind { Text, Binary, Failed } kind = Text;
    std::string data;
  };
  // The messages to write now, in order (a "config" before the frame it
  // precedes); empty when nothing waits.
  std::vector<Message> Take() QM_EXCLUDES(mu_);
  // Notified whenever something was queued.
  task::Signal& Ready() { return ready_; }

 private:
  Source* const src_;
  task::Signal ready_;
  task::Mutex mu_;
  std::deque<std::string> frames_ QM_GUARDED_BY(mu_);
  std::optional<std::string> config_ QM_GUARDED_BY(mu_);
  std::deque<std::string> texts_ QM_GUARDED_BY(mu_);
  std::deque<std::string> audio_ QM_GUARDED_BY(mu_);
  std::optional<std::string> failed_ QM_GUARDED_BY(mu_);
  bool failedOnce_ QM_GUARDED_BY(mu_) = false;
  // Used by Frame only (the encoder's thread).
  std::string codec_;
  int w_ = 0, h_ = 0;
  bool needKey_ = false;
};

// The process-wide table through which native callbacks find the feed of a
// slot: feed pointers are stored and read atomically; the in-use flags have
// their own lock. A source clears its feed before freeing the slot, so a late
// callback for a freed slot finds no feed.
class SlotTable {
 public:
  // The lowest free slot, now in use; -1 when all 16 are.
  int Take() QM_EXCLUDES(mu_);
  void Free(int slot) QM_EXCLUDES(mu_);
  void SetFeed(int slot, Feed* feed);
  Feed* FeedOf(int slot) const;
  // The native callbacks routed to the feeds of this table.
  NativeCallbacks Callbacks();

  static SlotTable& Process();

 private:
  std::array<std::atomic<Feed*>, kSlots> feeds_{};
  task::Mutex mu_;
  std::array<bool, kSlots> inUse_ QM_GUARDED_BY(mu_){};
};

// A source capturing one display through the native layer.
class NativeSource final : public Source {
 public:
  NativeSource(Native& native, SlotTable& slots, remote::Display d, bool sound)
      : native_(native), slots_(slots), d_(d), sound_(sound) {}
  ~NativeSource() override { Stop(); }
  void Keyframe() override;
  void Pause(bool paused) override;
  std::optional<remote::Rect> Screen() override { return d_.bounds; }
  void Smooth(bool smooth) override;
  errors::Expected<void> Start(Feed& feed) override;
  void Stop() override;
  int Slot() const { return slot_.load(); }

 private:
  Native& native_;
  SlotTable& slots_;
  const remote::Display d_;
  const bool sound_;
  std::atomic<int> slot_{-1};
};

// The capture websocket as a source sees it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual errors::Expected<void> WriteText(std::string_view text) = 0;
  virtual errors::Expected<void> WriteBinary(std::string_view data) = 0;
  // The next text message; binary messages are skipped. Nothing once the
  // connection failed or closed.
  virtual std::optional<std::string> ReadText() = 0;
  // Ends the connection; a blocked ReadText returns.
  virtual void Close() = 0;
};
// Dials the capture URL; the connection lives as long as quit (its calls end
// when quit ends).
using Dialer = std::function<errors::Expected<std::unique_ptr<Conn>>(const std::string& url, const task::Context& quit)>;

// Applies one host command to a source; false for a text that is none.
bool ApplyHostCommand(std::string_view text, Source& src);

// Runs one source until the host closes, quit ends or the capture stops
// ("sharing this screen stopped: %s").
errors::Expected<void> RunCapture(const std::string& url, const task::Context& quit, Source& src,
                                  const Dialer& dial);

// The displays main first, then the others, each group in the listed order.
std::vector<remote::Display> CaptureOrder(const std::vector<remote::Display>& displays);

// The native capture hooks of one process.
class Capturer {
 public:
  Capturer(Native& native, SlotTable& slots, Dialer dial) : native_(native), slots_(slots), dial_(std::move(dial)) {}
  // Stream 0: the first display of the capture order with its sound.
  errors::Expected<void> Primary(const std::string& url, const task::Context& quit);
  // Monitor n (1-based, capture order) without sound.
  errors::Expected<void> Helper(int n, const std::string& url, const task::Context& quit);

 private:
  Native& native_;
  SlotTable& slots_;
  Dialer dial_;
};

}  // namespace qm::capture
