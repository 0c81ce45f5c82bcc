#include "internal/lockdown/verifier.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"

namespace qm::lockdown {

const errors::Error ErrNotKnock("not a knock packet");
const errors::Error ErrKnockSignature("knock not signed with the emergency key");
const errors::Error ErrKnockTime("knock time is too far off");
const errors::Error ErrKnockOtherAddr("knock signed for another address");
const errors::Error ErrKnockTooEarly(
    "knocks aren't taken in the first 3 minutes after the service starts or lockdown is turned on");
const errors::Error ErrKnockReplay("knock seen before");

namespace {

struct sharedNonce {
  std::string nonce;  // hex
  clock::Time at;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("nonce", &sharedNonce::nonce), jsonx::Field("at", &sharedNonce::at));
  }
};

constexpr std::int64_t kNano = 1'000'000'000;

// now minus the knock's time lies within the clock window (exactly the
// window either way passes). The knock's time is any 64-bit number.
bool timeWithin(std::uint64_t knockSecs, const clock::Time& now) {
  __int128 nowNs = static_cast<__int128>(now.Unix()) * kNano + now.Nanosecond();
  __int128 diff = nowNs - static_cast<__int128>(knockSecs) * kNano;
  __int128 window = static_cast<__int128>(kClockWindow.count()) * kNano;
  return diff <= window && diff >= -window;
}

}  // namespace

Verifier::Verifier(const Key& key, const clock::Time& now, std::chrono::nanoseconds delay, std::string replayFile)
    : key_(key), from_(now.Add(delay)), replayFile_(std::move(replayFile)) {}

Verifier::~Verifier() { OPENSSL_cleanse(key_.data(), key_.size()); }

void Verifier::SetKey(const Key& key) {
  task::MutexLock l(mu_);
  key_ = key;
}

errors::Expected<void> Verifier::Check(std::span<const std::uint8_t> d, const netaddr::Addr& source,
                                       const clock::Time& now) {
  if (d.size() != std::tuple_size_v<Knock> || d[0] != kKnockVersion) return errors::Fail(ErrNotKnock);

  Key key;
  {
    task::MutexLock l(mu_);
    key = key_;
  }
  auto mac = knockMAC(key, d.first(knock::kSigned));
  OPENSSL_cleanse(key.data(), key.size());
  if (CRYPTO_memcmp(mac.data(), d.data() + knock::kMAC, mac.size()) != 0) return errors::Fail(ErrKnockSignature);

  std::uint64_t secs = 0;
  for (std::size_t i = 0; i < 8; i++) secs = (secs << 8) | d[knock::kTime + i];
  if (!timeWithin(secs, now)) return errors::Fail(ErrKnockTime);

  switch (d[knock::kMode]) {
    case knock::kModeBound: {
      std::array<std::uint8_t, 16> a{};
      std::copy_n(d.begin() + knock::kAddr, a.size(), a.begin());
      if (netaddr::Addr::From16(a).Unmap() != source.Unmap()) return errors::Fail(ErrKnockOtherAddr);
      break;
    }
    case knock::kModeAny:
      break;
    default:
      return errors::Fail(ErrNotKnock);
  }

  Nonce nonce{};
  std::copy_n(d.begin() + knock::kNonce, nonce.size(), nonce.begin());
  task::MutexLock l(mu_);
  if (now.Before(from_)) return errors::Fail(ErrKnockTooEarly);
  pruneLocked(now);
  if (nonces_.contains(nonce)) return errors::Fail(ErrKnockReplay);
  if (!replayFile_.empty() && sharedSeenLocked(nonce, now)) return errors::Fail(ErrKnockReplay);
  nonces_.insert(nonce);
  order_.push_back(accepted{nonce, now});
  return {};
}

bool Verifier::sharedSeenLocked(const Nonce& nonce, const clock::Time& now) {
  // Only knocks signed with the key get here, so a flood costs no file work.
  std::vector<sharedNonce> all, kept;
  if (auto data = files::ReadFile(replayFile_); data && data->has_value()) (void)jsonx::Unmarshal(**data, all);
  const std::string hex = fmt::format("{:02x}", fmt::join(nonce, ""));
  for (const sharedNonce& n : all) {
    if (n.nonce == hex) return true;
    if (now.Sub(n.at) <= kReplayKeep) kept.push_back(n);
  }
  kept.push_back({hex, now});
  if (kept.size() > kReplayCap) kept.erase(kept.begin(), kept.end() - kReplayCap);
  // A failed write leaves the nonce refused by this listener alone.
  if (auto text = jsonx::Marshal(kept); text) (void)files::WriteFileAtomic(replayFile_, *text);
  return false;
}

void Verifier::pruneLocked(const clock::Time& now) {
  // order_ runs from the oldest accepted, so both steps only look at its
  // front: a prune costs nothing per nonce kept.
  if (nonces_.size() > kReplayPruneAbove) {
    while (!order_.empty() && now.Sub(order_.front().at) > kReplayKeep) {
      nonces_.erase(order_.front().nonce);
      order_.pop_front();
    }
  }
  // Drop the oldest beyond the cap (room for the one about to be added).
  while (nonces_.size() >= kReplayCap) {
    nonces_.erase(order_.front().nonce);
    order_.pop_front();
  }
}

bool Verifier::ShouldLog(const netaddr::Addr& source, const clock::Time& now) {
  netaddr::Addr src = source.Unmap();
  task::MutexLock l(mu_);
  if (now.Sub(all_.start) >= std::chrono::seconds(1)) all_ = window{now, 0};
  if (all_.n >= kLogPerSecond) return false;
  auto it = logged_.find(src);
  bool running = it != logged_.end() && now.Sub(it->second.start) < std::chrono::minutes(1);
  if (running && it->second.n >= kLogPerSourceMinute) return false;
  all_.n++;
  window next = running ? window{it->second.start, it->second.n + 1} : window{now, 1};
  if (logged_.size() > kLogSources) logged_.clear();
  logged_[src] = next;
  return true;
}

std::size_t Verifier::ReplaySize() const {
  task::MutexLock l(mu_);
  return nonces_.size();
}

std::size_t Verifier::LogSources() const {
  task::MutexLock l(mu_);
  return logged_.size();
}

}  // namespace qm::lockdown
