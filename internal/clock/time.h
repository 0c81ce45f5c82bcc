// A wall-clock instant with nanoseconds and the zone offset it was given in,
// so that a time read as "+02:00" is written back the same way. The zero
// Time (what a default-constructed Time holds) is 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace qm::clock {

class Time {
 public:
  // The zero time.
  Time() = default;

  // The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z,
  // in UTC. nsec may lie outside [0, 1e9).
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  static Time UnixMilli(std::int64_t ms);
  static Time UnixNano(std::int64_t ns);
  static Time FromSys(std::chrono::system_clock::time_point tp);

  // RFC 3339 with a fraction of 1 to 9 digits or none, and "Z" or "+hh:mm"
  // ("T" and "Z" also in lower case). The result keeps the given offset.
  static errors::Expected<Time> Parse(std::string_view text);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixMilli() const;
  // Saturates at the ends of the 64-bit range (the zero time lies outside it).
  std::int64_t UnixNano() const;
  std::int32_t Nanosecond() const { return nsec_; }
  // Seconds east of UTC of this time's zone.
  std::int32_t Offset() const { return offset_; }
  std::chrono::system_clock::time_point ToSys() const;

  // The same instant shown in UTC, or at the given offset east of UTC.
  Time UTC() const { return In(0); }
  Time In(std::int32_t offsetSeconds) const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the offsets.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Same instant and same offset.
  bool operator==(const Time&) const = default;

  // RFC 3339 in the time's own offset, with the fraction only when it is not
  // zero and without trailing zeros: "2024-05-01T10:00:00.5+02:00".
  std::string Format() const;
  // Format's text appended to out, without a string of its own (printable
  // ASCII, never a quote or a backslash).
  void AppendText(std::string& out) const;

  // Text form used by the JSON records.
  std::string MarshalText() const { return Format(); }
  errors::Expected<void> UnmarshalText(std::string_view text);

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace qm::clock
