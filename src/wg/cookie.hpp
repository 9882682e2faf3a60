// mac1, mac2 and cookie replies: what lets a busy responder make an
// initiator prove its address before any DH is spent on it.
//
// mac1 = MAC(HASH("mac1----" || receiver's static), message up to mac1)
// cookie = MAC(secret of the last two minutes, sender's IP || port)
// mac2 = MAC(cookie, message up to mac2), zero without a fresh cookie
// reply = XAEAD(HASH("cookie--" || responder's static), nonce, cookie,
//               ad = mac1 of the message it answers)
//
// Time and randomness are passed in. Not thread-safe; the core owns them.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.hpp"
#include "base/netip.hpp"
#include "wg/noise.hpp"

namespace wux::wg {

inline constexpr std::chrono::seconds kCookieRefreshTime{120};

using RandomFunc = std::function<void(void* p, size_t n)>;

// mac1 of a handshake message verifies against key (our mac1 key).
bool CheckMac1(Bytes msg, size_t mac1Off, const Digest& key);

// The responder's side: its rotating secret, mac2 checks and replies.
class CookieChecker {
 public:
  CookieChecker(const Local& local, RandomFunc rnd) : cookieKey_(local.cookieKey), rnd_(std::move(rnd)) {}
  // mac2 of msg carries the cookie of `from` under the current secret.
  bool CheckMac2(Bytes msg, size_t mac1Off, const AddrPort& from, TimePoint now);
  // The reply to msg (whose sender index is receiver) that hands `from`
  // its cookie.
  CookieReplyBytes MakeReply(Bytes msg, size_t mac1Off, uint32_t receiver, const AddrPort& from, TimePoint now);

 private:
  Mac16 cookieFor(const AddrPort& from, TimePoint now);

  Digest cookieKey_;
  RandomFunc rnd_;
  Secret<32> secret_;
  TimePoint secretBorn_{};
  bool haveSecret_ = false;
};

// The initiator's side, per peer: the last cookie received and the mac1 of
// the last handshake message sent (a reply must answer exactly that one).
class CookieJar {
 public:
  // Fills mac1 and mac2 of a message to remote.
  void AddMacs(MutBytes msg, size_t mac1Off, const Remote& remote, TimePoint now);
  // A reply from remote for our last message: keeps its cookie.
  bool Consume(const CookieReply& m, const Remote& remote, TimePoint now);
  bool HaveCookie(TimePoint now) const;

 private:
  Mac16 cookie_{};
  TimePoint received_{};
  bool have_ = false;
  Mac16 lastMac1_{};
  bool sent_ = false;
};

}  // namespace wux::wg
