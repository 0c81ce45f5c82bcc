// The native capture layer behind every capture source: one display per
// numbered slot 0..15, captured, encoded as H.264 (and, for the primary
// capture, its sound as AAC), handed to the capture feeds through four
// callbacks. The platform implementation (x11.h on Linux) sits behind
// Native; the rules every implementation shares live here as plain code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/remote/display.h"
#include "internal/clock/clock.h"

namespace qm::capture {

inline constexpr int kSlots = 16;

// Start failures of the native layer (wrapped by the source in
// "couldn't share this screen: %s").
inline constexpr char kTooManyScreens[] = "too many screens";
inline constexpr char kNotInTime[] = "the screen didn't start in time";
inline constexpr char kCouldNotList[] = "couldn't list the screens";
inline constexpr char kNoScreen[] = "no screen to share";
inline constexpr char kCouldNotCapture[] = "couldn't capture the screen";

// How the native layer reaches the feeds; texts and bytes are valid only
// during the call.
struct NativeCallbacks {
  // One access unit in Annex-B form; grabbed is when its picture was taken.
  std::function<void(int slot, std::span<const uint8_t> au, bool key, int width, int height, clock::MonoTime grabbed)>
      frame;
  // One AAC packet, raw (no ADTS header).
  std::function<void(int slot, std::span<const uint8_t> packet)> audio;
  // The AAC output format, before the first packet.
  std::function<void(int slot, int sampleRate, int channels)> audioConfig;
  // The capture stopped on its own.
  std::function<void(int slot, const std::string& why)> stopped;
};

class Native {
 public:
  virtual ~Native() = default;
  // Whether this process may record the screen (asking the user when
  // prompt is set and the system has such a question).
  virtual bool ScreenAccess(bool prompt) = 0;
  // The sentence a source fails with when ScreenAccess says no.
  virtual std::string AccessDenied() const = 0;
  // Starts capturing the display into the slot; an error text on failure.
  virtual std::optional<std::string> Start(int slot, uint32_t displayId, bool sound) = 0;
  // Stops the slot's capture and waits until no callback for it runs.
  virtual void Stop(int slot) = 0;
  virtual void Keyframe(int slot) = 0;
  virtual void Pause(int slot, bool paused) = 0;
  virtual void Smooth(int slot, bool smooth) = 0;
  // The active displays, in the order the system lists them.
  virtual std::vector<remote::Display> Displays() = 0;
};

// The picture size for a display of w x h pixels: scaled down to fit
// 1920 x 1200, aspect ratio kept, each side rounded down to even, never
// enlarged.
struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
};
Size PictureSize(int w, int h);

// Encoder rates: 20 Mb/s at 60 fps in smooth mode, 8 Mb/s at 30 otherwise.
struct Rates {
  int64_t bitRate = 0;
  int fps = 0;
};
Rates RatesFor(bool smooth);

// A key frame is forced at least this often while pictures arrive.
inline constexpr double kKeyInterval = 10.0;

// Which pictures of one capture are encoded and which become key frames.
// Pause, key-frame requests and smooth mode come from other threads; the
// rest is used by the capture's own thread only. Times are seconds.
class Pacer {
 public:
  Pacer() { wantKey_.store(true); }
  // A picture that arrives at now is encoded: not paused, and a key frame
  // is wanted or 0.8 of an interval passed since the last encoded picture
  // (so pictures early by up to a fifth of an interval still pass).
  bool ShouldEncode(double now) const;
  // Records an encoded picture; true when it must be a key frame (one was
  // wanted, or 10 s passed since the last).
  bool Encode(double now);
  void WantKey() { wantKey_.store(true); }
  bool KeyWanted() const { return wantKey_.load(); }
  // Pausing stops encoding; resuming wants a key frame.
  void SetPaused(bool paused);
  bool Paused() const { return paused_.load(); }
  void SetSmooth(bool smooth) { smooth_.store(smooth); }
  bool Smooth() const { return smooth_.load(); }
  double Interval() const { return smooth_.load() ? 1.0 / 60 : 1.0 / 30; }

 private:
  std::atomic<bool> paused_{false}, wantKey_{false}, smooth_{false};
  double lastSent_ = -1e9, lastKey_ = -1e9;
};

// An access unit in Annex-B form from an encoder's length-prefixed output:
// for a key frame the parameter sets first, then every NAL unit, each
// after 00 00 00 01. The walk stops at a zero length or a unit that would
// run past the end; nalLength is 1 to 4 bytes, big-endian.
std::vector<uint8_t> AnnexBFromLengthPrefixed(const std::vector<std::span<const uint8_t>>& parameterSets,
                                              std::span<const uint8_t> data, int nalLength);

}  // namespace qm::capture
