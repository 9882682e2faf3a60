#include "wg/cookie.hpp"

#include <algorithm>

namespace wux::wg {

namespace {

// The sender's address as the cookie binds it: IP bytes, then the port
// in network order.
size_t addrBytes(const AddrPort& a, uint8_t out[18]) {
  size_t n = 0;
  if (a.addr().Is4()) {
    const auto v4 = a.addr().As4();
    n = std::copy(v4.begin(), v4.end(), out) - out;
  } else {
    const auto& v6 = a.addr().As16();
    n = std::copy(v6.begin(), v6.end(), out) - out;
  }
  out[n++] = static_cast<uint8_t>(a.port() >> 8);
  out[n++] = static_cast<uint8_t>(a.port());
  return n;
}

}  // namespace

bool CheckMac1(Bytes msg, size_t mac1Off, const Digest& key) {
  if (msg.size() < mac1Off + 2 * kMacLen) return false;
  const Mac16 want = Mac(key, {msg.first(mac1Off)});
  return EqualCT(want, msg.subspan(mac1Off, kMacLen));
}

Mac16 CookieChecker::cookieFor(const AddrPort& from, TimePoint now) {
  if (!haveSecret_ || now - secretBorn_ >= kCookieRefreshTime) {
    rnd_(secret_.data(), secret_.size());
    secretBorn_ = now;
    haveSecret_ = true;
  }
  uint8_t a[18];
  const size_t n = addrBytes(from, a);
  return Mac(secret_, {Bytes(a, n)});
}

bool CookieChecker::CheckMac2(Bytes msg, size_t mac1Off, const AddrPort& from, TimePoint now) {
  const size_t mac2Off = mac1Off + kMacLen;
  if (msg.size() < mac2Off + kMacLen) return false;
  const Mac16 cookie = cookieFor(from, now);
  const Mac16 want = Mac(cookie, {msg.first(mac2Off)});
  return EqualCT(want, msg.subspan(mac2Off, kMacLen));
}

CookieReplyBytes CookieChecker::MakeReply(Bytes msg, size_t mac1Off, uint32_t receiver, const AddrPort& from,
                                          TimePoint now) {
  CookieReply r;
  r.receiver = receiver;
  rnd_(r.nonce.data(), r.nonce.size());
  const Mac16 cookie = cookieFor(from, now);
  XSeal(cookieKey_, r.nonce.data(), cookie, msg.subspan(mac1Off, kMacLen), r.encCookie.data());
  return Marshal(r);
}

void CookieJar::AddMacs(MutBytes msg, size_t mac1Off, const Remote& remote, TimePoint now) {
  const size_t mac2Off = mac1Off + kMacLen;
  const Mac16 mac1 = Mac(remote.mac1Key, {Bytes(msg.data(), mac1Off)});
  std::copy(mac1.begin(), mac1.end(), msg.begin() + mac1Off);
  lastMac1_ = mac1;
  sent_ = true;
  Mac16 mac2{};
  if (HaveCookie(now)) mac2 = Mac(cookie_, {Bytes(msg.data(), mac2Off)});
  std::copy(mac2.begin(), mac2.end(), msg.begin() + mac2Off);
}

bool CookieJar::Consume(const CookieReply& m, const Remote& remote, TimePoint now) {
  if (!sent_) return false;
  Mac16 cookie{};
  if (!XOpen(remote.cookieKey, m.nonce.data(), m.encCookie, lastMac1_, cookie.data())) return false;
  cookie_ = cookie;
  received_ = now;
  have_ = true;
  // One reply per message: a second copy of it changes nothing more.
  sent_ = false;
  return true;
}

bool CookieJar::HaveCookie(TimePoint now) const { return have_ && now - received_ < kCookieRefreshTime; }

}  // namespace wux::wg
