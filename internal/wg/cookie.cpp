#include "internal/wg/cookie.h"

namespace qm::wg {
namespace {

constexpr std::string_view LabelMac1 = "mac1----";
constexpr std::string_view LabelCookie = "cookie--";

Key labelled(std::string_view label, const Key& pub) { return Blake2s({AsBytes(label), pub}); }

}  // namespace

void CookieChecker::Init(const Key& ownPublic) {
  task::MutexLock lock(mu_);
  mac1Key_ = labelled(LabelMac1, ownPublic);
  cookieKey_ = labelled(LabelCookie, ownPublic);
  haveSecret_ = false;
}

bool CookieChecker::CheckMac1(std::span<const std::uint8_t> msg) const {
  if (msg.size() < Mac1FromEnd) return false;
  std::size_t at = msg.size() - Mac1FromEnd;
  Key key;
  {
    task::MutexLock lock(mu_);
    key = mac1Key_;
  }
  Mac want = Mac16(key, msg.first(at));
  return Equal(want, msg.subspan(at, 16));
}

Mac CookieChecker::cookieFor(std::span<const std::uint8_t> src, MonoTime now) {
  if (!haveSecret_ || now - secretSet_ >= CookieRefreshTime) {
    RandomBytes(secret_);
    secretSet_ = now;
    haveSecret_ = true;
  }
  return Mac16(secret_, src);
}

bool CookieChecker::CheckMac2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> src, MonoTime now) {
  if (msg.size() < Mac1FromEnd) return false;
  task::MutexLock lock(mu_);
  if (!haveSecret_ || now - secretSet_ >= CookieRefreshTime) return false;
  Mac cookie = cookieFor(src, now);
  std::size_t at = msg.size() - Mac2FromEnd;
  Mac want = Mac16(cookie, msg.first(at));
  return Equal(want, msg.subspan(at, 16));
}

void CookieChecker::CreateReply(std::span<const std::uint8_t> msg, std::uint32_t receiverIndex,
                                std::span<const std::uint8_t> src, MonoTime now, std::uint8_t* out) {
  task::MutexLock lock(mu_);
  Mac cookie = cookieFor(src, now);
  StoreLE32(out, MessageCookieReply);
  StoreLE32(out + 4, receiverIndex);
  RandomBytes({out + 8, 24});
  auto mac1 = msg.subspan(msg.size() - Mac1FromEnd, 16);
  XSeal(cookieKey_, Bytes(out + 8, 24), cookie, mac1, out + 32);
}

void CookieGenerator::Init(const Key& peerPublic) {
  task::MutexLock lock(mu_);
  mac1Key_ = labelled(LabelMac1, peerPublic);
  cookieKey_ = labelled(LabelCookie, peerPublic);
  haveCookie_ = false;
  haveSentMac1_ = false;
}

void CookieGenerator::AddMacs(std::span<std::uint8_t> msg, MonoTime now) {
  task::MutexLock lock(mu_);
  std::size_t at1 = msg.size() - Mac1FromEnd, at2 = msg.size() - Mac2FromEnd;
  lastMac1_ = Mac16(mac1Key_, msg.first(at1));
  std::memcpy(msg.data() + at1, lastMac1_.data(), 16);
  haveSentMac1_ = true;
  if (haveCookie_ && now - cookieSet_ < CookieRefreshTime) {
    Mac mac2 = Mac16(cookie_, msg.first(at2));
    std::memcpy(msg.data() + at2, mac2.data(), 16);
  } else {
    std::memset(msg.data() + at2, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(std::span<const std::uint8_t> reply, MonoTime now) {
  if (reply.size() != CookieReplySize) return false;
  task::MutexLock lock(mu_);
  if (!haveSentMac1_) return false;
  Mac cookie;
  if (!XOpen(cookieKey_, reply.subspan(8, 24), reply.subspan(32, 32), lastMac1_, cookie.data())) return false;
  cookie_ = cookie;
  cookieSet_ = now;
  haveCookie_ = true;
  haveSentMac1_ = false;
  return true;
}

}  // namespace qm::wg
