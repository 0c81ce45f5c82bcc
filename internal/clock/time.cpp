#include "internal/clock/time.h"

#include <limits>

#include <fmt/format.h>

namespace qm::clock {
namespace {

constexpr std::int64_t kNanos = 1'000'000'000;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly n decimal digits at pos.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  Time t;
  sec += floorDiv(nsec, kNanos);
  nsec -= floorDiv(nsec, kNanos) * kNanos;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

Time Time::UnixMilli(std::int64_t ms) { return Unix(floorDiv(ms, 1000), (ms - floorDiv(ms, 1000) * 1000) * 1'000'000); }

Time Time::UnixNano(std::int64_t ns) { return Unix(0, ns); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  return UnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

std::int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

std::int64_t Time::UnixNano() const {
  __int128 v = static_cast<__int128>(sec_) * kNanos + nsec_;
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::In(std::int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = Unix(sec_, static_cast<std::int64_t>(nsec_) + d.count());
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  __int128 v = static_cast<__int128>(sec_ - earlier.sec_) * kNanos + (nsec_ - earlier.nsec_);
  if (v > std::numeric_limits<std::int64_t>::max()) v = std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) v = std::numeric_limits<std::int64_t>::min();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(v));
}

std::string Time::Format() const {
  using namespace std::chrono;
  std::int64_t local = sec_ + offset_;
  std::int64_t days = floorDiv(local, 86400);
  std::int64_t rest = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600,
                                rest / 60 % 60, rest % 60);
  if (nsec_ != 0) {
    std::string frac = fmt::format("{:09d}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

void Time::AppendText(std::string& out) const {
  using namespace std::chrono;
  std::int64_t local = sec_ + offset_;
  std::int64_t days = floorDiv(local, 86400);
  std::int64_t rest = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int y = static_cast<int>(ymd.year());
  int off = offset_ < 0 ? -offset_ : offset_;
  if (y < 0 || y > 9999 || off / 3600 > 99) {
    out += Format();  // beyond four-digit years and two-digit offsets
    return;
  }
  char buf[40];
  char* p = buf;
  auto put = [&p](std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  put(y, 4);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  put(rest / 3600, 2);
  *p++ = ':';
  put(rest / 60 % 60, 2);
  *p++ = ':';
  put(rest % 60, 2);
  if (nsec_ != 0) {
    *p++ = '.';
    put(nsec_, 9);
    while (p[-1] == '0') --p;
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset_ < 0 ? '-' : '+';
    put(off / 3600, 2);
    *p++ = ':';
    put(off / 60 % 60, 2);
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
}

errors::Expected<Time> Time::Parse(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&](std::string_view why) {
    return errors::Fail("parsing time \"{}\" as RFC 3339: {}", s, why);
  };
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad("bad date or time");
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return bad("day or month out of range");
  if (h > 23 || mi > 59 || sec > 59) return bad("time of day out of range");
  std::size_t pos = 19;
  std::int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    if (n == 0 || n > 9) return bad("bad fraction of a second");
    for (std::size_t i = 0; i < 9; ++i) nsec = nsec * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return bad("bad zone offset");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone offset");
  }
  if (pos != s.size()) return bad("extra text after the time");
  std::int64_t local = sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + sec;
  Time t = Unix(local - offset, nsec);
  t.offset_ = offset;
  return t;
}

errors::Expected<void> Time::UnmarshalText(std::string_view text) {
  auto t = Parse(text);
  if (!t) return std::unexpected(t.error());
  *this = *t;
  return {};
}

}  // namespace qm::clock
