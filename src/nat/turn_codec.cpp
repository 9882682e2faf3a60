#include "nat/turn_codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>

#include "base/sys.hpp"

namespace wux::nat {

namespace {

constexpr std::array<uint8_t, 4> kCookieBytes{0x21, 0x12, 0xA4, 0x42};
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kHeaderSize = 20;

uint16_t be16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(Bytes b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

uint16_t methodOf(uint16_t t) {
  return static_cast<uint16_t>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
}
TurnClass classOf(uint16_t t) { return static_cast<TurnClass>(((t >> 4) & 1) | ((t >> 7) & 2)); }

// Text that may reach a user: control characters become '?'.
std::string printable(Bytes v) {
  std::string s(v.begin(), v.end());
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return s;
}

std::array<uint8_t, 20> hmacSHA1(Bytes key, Bytes data) {
  std::array<uint8_t, 20> out{};
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

uint32_t crc32Of(Bytes data) {
  return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

Result<AddrPort> xorAddress(uint16_t type, Bytes v, const TurnTxID& id) {
  if (v.size() < 4) return Errorf("{}: 属性 0x{:04x} 的地址只有 {} 字节", W(ErrTurnMalformed), type, v.size());
  uint16_t port = be16(v, 2) ^ 0x2112;
  if (v[1] == 0x01 && v.size() == 8) {
    std::array<uint8_t, 4> b;
    for (size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ kCookieBytes[i];
    return AddrPort(Addr::V4(b), port);
  }
  if (v[1] == 0x02 && v.size() == 20) {
    std::array<uint8_t, 16> mask{};
    std::copy(kCookieBytes.begin(), kCookieBytes.end(), mask.begin());
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    std::array<uint8_t, 16> b;
    for (size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ mask[i];
    return AddrPort(Addr::V6(b).Unmap(), port);
  }
  return Errorf("{}: 属性 0x{:04x} 的地址族 0x{:02x} 与长度 {} 不符", W(ErrTurnMalformed), type, v[1], v.size());
}

Result<std::string> text(uint16_t type, Bytes v, size_t limit) {
  if (v.size() > limit) {
    return Errorf("{}: 属性 0x{:04x} 有 {} 字节,超过上限 {}", W(ErrTurnMalformed), type, v.size(), limit);
  }
  return std::string(v.begin(), v.end());
}

Error fixedSize(uint16_t type, Bytes v, size_t want) {
  if (v.size() == want) return {};
  return Errorf("{}: 属性 0x{:04x} 应有 {} 字节,实有 {} 字节", W(ErrTurnMalformed), type, want, v.size());
}

Result<TurnErrorCode> errorCode(Bytes v) {
  if (v.size() < 4) return Errorf("{}: ERROR-CODE 只有 {} 字节", W(ErrTurnMalformed), v.size());
  if (v.size() - 4 > kTurnMaxText) return Errorf("{}: ERROR-CODE 的原因过长", W(ErrTurnMalformed));
  int cls = v[2] & 7, number = v[3];
  if (cls < 3 || cls > 6 || number > 99) {
    return Errorf("{}: ERROR-CODE 类别 {} 号码 {} 不合法", W(ErrTurnMalformed), cls, number);
  }
  return TurnErrorCode{cls * 100 + number, printable(v.subspan(4))};
}

template <class T>
void setFirst(std::optional<T>& slot, T v) {
  if (!slot) slot = std::move(v);
}

// One attribute into its slot; the first of each type wins.
Error readAttr(TurnMessage& m, uint16_t type, Bytes v) {
  switch (type) {
    case kTurnAttrUsername: {
      auto t = text(type, v, kTurnMaxUsername);
      if (!t) return t.error();
      setFirst(m.Username, *t);
      return {};
    }
    case kTurnAttrRealm:
    case kTurnAttrNonce: {
      auto t = text(type, v, kTurnMaxText);
      if (!t) return t.error();
      setFirst(type == kTurnAttrRealm ? m.Realm : m.Nonce, *t);
      return {};
    }
    case kTurnAttrErrorCode: {
      auto e = errorCode(v);
      if (!e) return e.error();
      setFirst(m.ErrorCode, *e);
      return {};
    }
    case kTurnAttrLifetime:
      if (Error e = fixedSize(type, v, 4)) return e;
      setFirst(m.Lifetime, be32(v, 0));
      return {};
    case kTurnAttrRequestedTransport:
      if (Error e = fixedSize(type, v, 4)) return e;
      setFirst(m.RequestedTransport, v[0]);
      return {};
    case kTurnAttrChannelNumber:
      if (Error e = fixedSize(type, v, 4)) return e;
      setFirst(m.Channel, be16(v, 0));
      return {};
    case kTurnAttrXorRelayedAddress:
    case kTurnAttrXorMappedAddress:
    case kTurnAttrXorPeerAddress: {
      auto a = xorAddress(type, v, m.ID);
      if (!a) return a.error();
      setFirst(type == kTurnAttrXorRelayedAddress ? m.XorRelayed
               : type == kTurnAttrXorMappedAddress ? m.XorMapped
                                                   : m.XorPeer,
               *a);
      return {};
    }
    case kTurnAttrData:
      setFirst(m.Data, v);
      return {};
    default:
      return {};  // SOFTWARE and everything else we do not use
  }
}

Error checkHeader(Bytes d) {
  if (d.size() < kHeaderSize) return Errorf("{}: 只有 {} 字节,不足一个头部", W(ErrTurnMalformed), d.size());
  if ((d[0] & 0xC0) != 0) return Errorf("{}: 首字节最高两位不为 0", W(ErrTurnMalformed));
  uint32_t cookie = be32(d, 4);
  if (cookie != kTurnMagicCookie) return Errorf("{}: magic cookie 是 0x{:08x}", W(ErrTurnMalformed), cookie);
  uint16_t length = be16(d, 2);
  if (length % 4 != 0) return Errorf("{}: 属性区长度 {} 不是 4 的倍数", W(ErrTurnMalformed), length);
  if (d.size() < kHeaderSize + length) {
    return Errorf("{}: 报文被截断: 声明属性区 {} 字节,只有 {} 字节", W(ErrTurnMalformed), length, d.size() - kHeaderSize);
  }
  if (d.size() > kHeaderSize + length) {
    return Errorf("{}: 报文过长: 声明属性区 {} 字节,实有 {} 字节", W(ErrTurnMalformed), length, d.size() - kHeaderSize);
  }
  return {};
}

// The checks of FINGERPRINT cover the message before it, with the header's
// length counting up to the end of the FINGERPRINT attribute.
Error checkFingerprint(Bytes d, size_t at, Bytes value) {
  if (Error e = fixedSize(kTurnAttrFingerprint, value, 4)) return e;
  std::vector<uint8_t> head(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at));
  put16(head.data() + 2, static_cast<uint16_t>(at + 8 - kHeaderSize));
  if ((crc32Of(head) ^ kFingerprintXor) != be32(value, 0)) {
    return Errorf("{}: FINGERPRINT 不符", W(ErrTurnMalformed));
  }
  return {};
}

}  // namespace

Result<TurnTxID> NewTurnTxID() {
  TurnTxID id;
  if (Error e = sys::RandomBytes(id.data(), id.size())) {
    return Errorf("wux: 生成 TURN transaction ID 失败: {}", W(e));
  }
  return id;
}

uint16_t TurnMessageType(uint16_t method, TurnClass c) {
  auto cls = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                               ((cls & 1) << 4) | ((cls & 2) << 7));
}

std::string TurnErrorCode::String() const {
  return Reason.empty() ? std::to_string(Code) : std::to_string(Code) + " " + Reason;
}

Result<TurnMessage> DecodeTurnMessage(Bytes d) {
  if (Error e = checkHeader(d)) return e;
  TurnMessage m;
  uint16_t type = be16(d, 0);
  m.Method = methodOf(type);
  m.Class = classOf(type);
  std::copy(d.begin() + 8, d.begin() + 20, m.ID.begin());
  size_t off = kHeaderSize;
  while (off < d.size()) {
    uint16_t at = be16(d, off), length = be16(d, off + 2);
    if (off + 4 + length > d.size()) {
      return Errorf("{}: 属性 0x{:04x} 声明 {} 字节,但只剩 {} 字节", W(ErrTurnMalformed), at, length,
                    d.size() - off - 4);
    }
    Bytes value = d.subspan(off + 4, length);
    if (m.Fingerprinted) return Errorf("{}: FINGERPRINT 之后还有属性 0x{:04x}", W(ErrTurnMalformed), at);
    if (at == kTurnAttrFingerprint) {
      if (Error e = checkFingerprint(d, off, value)) return e;
      m.Fingerprinted = true;
    } else if (m.IntegrityAt != 0) {
      // Everything between MESSAGE-INTEGRITY and FINGERPRINT is ignored.
    } else if (at == kTurnAttrMessageIntegrity) {
      if (Error e = fixedSize(at, value, 20)) return e;
      m.IntegrityAt = off;
    } else if (Error e = readAttr(m, at, value)) {
      return e;
    }
    off += 4 + padded(length);
  }
  return m;
}

bool CheckTurnIntegrity(Bytes d, const TurnMessage& m, Bytes key) {
  size_t at = m.IntegrityAt;
  if (at < kHeaderSize || at + 24 > d.size()) return false;
  std::vector<uint8_t> head(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at));
  put16(head.data() + 2, static_cast<uint16_t>(at + 24 - kHeaderSize));
  auto mac = hmacSHA1(key, head);
  return CRYPTO_memcmp(mac.data(), d.data() + at + 4, mac.size()) == 0;
}

// ---- encoder ----

TurnEncoder::TurnEncoder(uint16_t method, TurnClass c, const TurnTxID& id) : buf_(kHeaderSize), id_(id) {
  put16(buf_.data(), TurnMessageType(method, c));
  put32(buf_.data() + 4, kTurnMagicCookie);
  std::copy(id.begin(), id.end(), buf_.begin() + 8);
}

TurnEncoder& TurnEncoder::Add(uint16_t type, Bytes value) {
  size_t at = buf_.size();
  buf_.resize(at + 4 + padded(value.size()), 0);
  put16(buf_.data() + at, type);
  put16(buf_.data() + at + 2, static_cast<uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), buf_.begin() + static_cast<std::ptrdiff_t>(at + 4));
  return *this;
}

TurnEncoder& TurnEncoder::AddText(uint16_t type, std::string_view t) {
  return Add(type, Bytes(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
}

TurnEncoder& TurnEncoder::AddU32(uint16_t type, uint32_t value) {
  uint8_t v[4];
  put32(v, value);
  return Add(type, v);
}

TurnEncoder& TurnEncoder::AddXorAddress(uint16_t type, const AddrPort& a) {
  Addr ip = a.addr().Unmap();
  std::vector<uint8_t> v{0, static_cast<uint8_t>(ip.Is4() ? 0x01 : 0x02), 0, 0};
  put16(v.data() + 2, a.port() ^ 0x2112);
  if (ip.Is4()) {
    auto b = ip.As4();
    for (size_t i = 0; i < 4; ++i) v.push_back(b[i] ^ kCookieBytes[i]);
  } else {
    std::array<uint8_t, 16> mask{};
    std::copy(kCookieBytes.begin(), kCookieBytes.end(), mask.begin());
    std::copy(id_.begin(), id_.end(), mask.begin() + 4);
    for (size_t i = 0; i < 16; ++i) v.push_back(ip.As16()[i] ^ mask[i]);
  }
  return Add(type, v);
}

TurnEncoder& TurnEncoder::AddErrorCode(int code, std::string_view reason) {
  std::vector<uint8_t> v{0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  return Add(kTurnAttrErrorCode, v);
}

TurnEncoder& TurnEncoder::AddChannel(uint16_t channel) {
  uint8_t v[4] = {static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), 0, 0};
  return Add(kTurnAttrChannelNumber, v);
}

TurnEncoder& TurnEncoder::AddRequestedTransport(uint8_t protocol) {
  uint8_t v[4] = {protocol, 0, 0, 0};
  return Add(kTurnAttrRequestedTransport, v);
}

std::vector<uint8_t> TurnEncoder::Finish(Bytes key, bool fingerprint) {
  if (!key.empty()) {
    put16(buf_.data() + 2, static_cast<uint16_t>(buf_.size() + 24 - kHeaderSize));
    auto mac = hmacSHA1(key, buf_);
    Add(kTurnAttrMessageIntegrity, mac);
  }
  if (fingerprint) {
    put16(buf_.data() + 2, static_cast<uint16_t>(buf_.size() + 8 - kHeaderSize));
    uint32_t crc = crc32Of(buf_) ^ kFingerprintXor;
    AddU32(kTurnAttrFingerprint, crc);
  }
  put16(buf_.data() + 2, static_cast<uint16_t>(buf_.size() - kHeaderSize));
  return std::move(buf_);
}

// ---- credentials ----

TurnKey TurnLongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  std::string joined;
  joined.reserve(username.size() + realm.size() + password.size() + 2);
  joined.append(username).append(":").append(realm).append(":").append(password);
  TurnKey key{};
  unsigned int n = 0;
  EVP_Digest(joined.data(), joined.size(), key.data(), &n, EVP_md5(), nullptr);
  OPENSSL_cleanse(joined.data(), joined.size());
  return key;
}

std::string TurnSecretPassword(std::string_view secret, std::string_view username) {
  auto mac = hmacSHA1(Bytes(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()),
                      Bytes(reinterpret_cast<const uint8_t*>(username.data()), username.size()));
  std::string out(4 * ((mac.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac.data(), static_cast<int>(mac.size()));
  out.resize(static_cast<size_t>(n));
  OPENSSL_cleanse(mac.data(), mac.size());
  return out;
}

// ---- ChannelData ----

bool IsChannelData(Bytes d) { return !d.empty() && (d[0] & 0xC0) == 0x40; }

Result<ChannelData> DecodeChannelData(Bytes d) {
  if (d.size() < 4) return Errorf("{}: ChannelData 只有 {} 字节", W(ErrTurnMalformed), d.size());
  uint16_t channel = be16(d, 0), length = be16(d, 2);
  if (channel < kTurnFirstChannel || channel > kTurnLastChannel) {
    return Errorf("{}: 通道号 0x{:04x} 不在 0x4000-0x4FFF 之内", W(ErrTurnMalformed), channel);
  }
  size_t rest = d.size() - 4;
  if (length > rest) {
    return Errorf("{}: ChannelData 被截断: 声明 {} 字节,只有 {} 字节", W(ErrTurnMalformed), length, rest);
  }
  if (rest > padded(length)) {
    return Errorf("{}: ChannelData 过长: 声明 {} 字节,实有 {} 字节", W(ErrTurnMalformed), length, rest);
  }
  return ChannelData{channel, d.subspan(4, length)};
}

Error EncodeChannelData(uint16_t channel, Bytes payload, std::vector<uint8_t>& out) {
  if (payload.size() + 4 > kTurnMaxDatagram) return Errorf("{}: {} 字节", W(ErrTurnTooLarge), payload.size());
  out.resize(4 + payload.size());
  put16(out.data(), channel);
  put16(out.data() + 2, static_cast<uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return {};
}

}  // namespace wux::nat
