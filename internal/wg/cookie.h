// The MACs of handshake messages and the cookie mechanism that protects the
// device under load: the checker on the receiving device, the generator per
// peer on the sending side.
#pragma once

#include <chrono>
#include <span>

#include "internal/clock/clock.h"
#include "internal/task/mutex.h"
#include "internal/wg/crypto.h"
#include "internal/wg/noise.h"

namespace qm::wg {

// A point on the device's clock (clock::Clock::MonoNow).
using MonoTime = clock::MonoTime;

inline constexpr auto CookieRefreshTime = std::chrono::seconds(120);

// Checks MACs of messages addressed to this device and makes cookie replies.
class CookieChecker {
 public:
  void Init(const Key& ownPublic);
  // msg is a whole handshake message.
  bool CheckMac1(std::span<const std::uint8_t> msg) const;
  // src is the sender's identity (the endpoint's DstToBytes).
  bool CheckMac2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> src, MonoTime now);
  // A cookie reply to msg, sent back to src.
  void CreateReply(std::span<const std::uint8_t> msg, std::uint32_t receiverIndex, std::span<const std::uint8_t> src,
                   MonoTime now, std::uint8_t* out);

 private:
  Mac cookieFor(std::span<const std::uint8_t> src, MonoTime now) QM_REQUIRES(mu_);
  mutable task::Mutex mu_;
  Key mac1Key_ QM_GUARDED_BY(mu_){};
  Key cookieKey_ QM_GUARDED_BY(mu_){};
  Key secret_ QM_GUARDED_BY(mu_){};
  MonoTime secretSet_ QM_GUARDED_BY(mu_){};
  bool haveSecret_ QM_GUARDED_BY(mu_) = false;
};

// Adds MACs to this device's handshake messages towards one peer and keeps
// the cookie that peer sent.
class CookieGenerator {
 public:
  void Init(const Key& peerPublic);
  void AddMacs(std::span<std::uint8_t> msg, MonoTime now);
  bool ConsumeReply(std::span<const std::uint8_t> reply, MonoTime now);

 private:
  task::Mutex mu_;
  Key mac1Key_ QM_GUARDED_BY(mu_){};
  Key cookieKey_ QM_GUARDED_BY(mu_){};
  Mac cookie_ QM_GUARDED_BY(mu_){};
  MonoTime cookieSet_ QM_GUARDED_BY(mu_){};
  bool haveCookie_ QM_GUARDED_BY(mu_) = false;
  Mac lastMac1_ QM_GUARDED_BY(mu_){};
  bool haveSentMac1_ QM_GUARDED_BY(mu_) = false;
};

}  // namespace qm::wg
