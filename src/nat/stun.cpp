#include "nat/stun.hpp"

#include <algorithm>
#include <charconv>

#include "base/sys.hpp"
#include "base/text.hpp"

namespace wux::nat {

namespace {

uint16_t be16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(Bytes b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

constexpr std::array<uint8_t, 4> kCookieBytes{0x21, 0x12, 0xA4, 0x42};

std::string hexOf(const stunTxID& id) {
  std::string s;
  for (uint8_t b : id) s += fmt::format("{:02x}", b);
  return s;
}

}  // namespace

// ---- codec ----

Result<stunTxID> newSTUNTxID() {
  stunTxID id;
  if (Error err = sys::RandomBytes(id.data(), id.size())) {
    return Errorf("wux: 生成 STUN transaction ID 失败: {}", W(err));
  }
  return id;
}

std::array<uint8_t, 20> encodeBindingRequest(const stunTxID& id) {
  std::array<uint8_t, 20> out{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

std::optional<stunTxID> stunTxIDOf(Bytes d) {
  if (d.size() < 20 || (d[0] & 0xC0) != 0 || be32(d, 4) != kSTUNMagicCookie) return std::nullopt;
  stunTxID id;
  std::copy(d.begin() + 8, d.begin() + 20, id.begin());
  return id;
}

Result<stunMessage> decodeSTUNMessage(Bytes msg) {
  if (msg.size() < 20) return Errorf("{}: 只有 {} 字节,不足一个头部", W(ErrSTUNMalformed), msg.size());
  if ((msg[0] & 0xC0) != 0) return Errorf("{}: 首字节最高两位不为 0", W(ErrSTUNMalformed));
  uint32_t cookie = be32(msg, 4);
  if (cookie != kSTUNMagicCookie) return Errorf("{}: magic cookie 是 0x{:08x}", W(ErrSTUNMalformed), cookie);
  uint16_t length = be16(msg, 2);
  if (length % 4 != 0) return Errorf("{}: 属性区长度 {} 不是 4 的倍数", W(ErrSTUNMalformed), length);
  if (msg.size() < 20u + length) {
    return Errorf("{}: 声明属性区 {} 字节但报文只有 {} 字节", W(ErrSTUNMalformed), length, msg.size());
  }
  stunMessage m;
  m.type = be16(msg, 0);
  m.attrs = msg.subspan(20, length);
  std::copy(msg.begin() + 8, msg.begin() + 20, m.id.begin());
  return m;
}

Error walkSTUNAttrs(Bytes attrs, const stunAttrVisitor& visit) {
  size_t off = 0;
  while (attrs.size() - off >= 4) {
    uint16_t type = be16(attrs, off);
    uint16_t length = be16(attrs, off + 2);
    if (off + 4 + length > attrs.size()) {
      return Errorf("{}: 属性 0x{:04x} 声明 {} 字节,但只剩 {} 字节", W(ErrSTUNMalformed), type, length,
                    attrs.size() - off - 4);
    }
    if (Error e = visit(type, attrs.subspan(off + 4, length))) return e;
    // Padding to a multiple of 4; the last attribute's may be missing.
    off = std::min(attrs.size(), off + 4 + ((length + 3u) & ~3u));
  }
  return {};
}

Result<AddrPort> parseAddressAttr(Bytes v, bool xorred, const stunTxID& id) {
  if (v.size() < 4) return Errorf("{}: 地址属性只有 {} 字节", W(ErrSTUNMalformed), v.size());
  uint16_t port = be16(v, 2);
  if (xorred) port ^= 0x2112;
  uint8_t family = v[1];
  if (family == 0x01) {
    if (v.size() < 8) return Errorf("{}: IPv4 地址属性只有 {} 字节", W(ErrSTUNMalformed), v.size());
    std::array<uint8_t, 4> b;
    for (size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v[4 + i] ^ (xorred ? kCookieBytes[i] : 0));
    return AddrPort(Addr::V4(b), port);
  }
  if (family == 0x02) {
    if (v.size() < 20) return Errorf("{}: IPv6 地址属性只有 {} 字节", W(ErrSTUNMalformed), v.size());
    std::array<uint8_t, 16> mask{};
    if (xorred) {
      std::copy(kCookieBytes.begin(), kCookieBytes.end(), mask.begin());
      std::copy(id.begin(), id.end(), mask.begin() + 4);
    }
    std::array<uint8_t, 16> b;
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v[4 + i] ^ mask[i]);
    return AddrPort(Addr::V6(b).Unmap(), port);
  }
  return Errorf("{}: 未知地址族 0x{:02x}", W(ErrSTUNMalformed), family);
}

std::string formatErrorCode(Bytes v) {
  if (v.size() < 4) return "ERROR-CODE 属性不完整";
  int code = (v[2] & 7) * 100 + v[3];
  std::string reason(v.begin() + 4, v.end());
  if (reason.empty()) return std::to_string(code);
  return std::to_string(code) + " " + reason;
}

Result<AddrPort> parseBindingResponse(Bytes msg, const stunTxID& expected) {
  auto m = decodeSTUNMessage(msg);
  if (!m) return m.error();
  if (m->id != expected) {
    return Errorf("{}: 收到 {},期望 {}", W(ErrSTUNTxID), hexOf(m->id), hexOf(expected));
  }
  std::optional<AddrPort> xorSlot, plainSlot;
  std::optional<std::string> errText;
  Error walkErr = walkSTUNAttrs(m->attrs, [&](uint16_t type, Bytes value) -> Error {
    if (type == kAttrXorMappedAddress || type == kAttrMappedAddress) {
      auto a = parseAddressAttr(value, type == kAttrXorMappedAddress, m->id);
      if (!a) return a.error();
      (type == kAttrXorMappedAddress ? xorSlot : plainSlot) = *a;
    } else if (type == kAttrErrorCode) {
      errText = formatErrorCode(value);
    }
    return {};
  });
  if (walkErr) return walkErr;
  switch (m->type) {
    case kBindingSuccess:
      if (xorSlot) return *xorSlot;
      if (plainSlot) return *plainSlot;
      return ErrSTUNNoAddress;
    case kBindingError:
      return Errorf("{}: {}", W(ErrSTUNServer), errText.value_or("未给出 ERROR-CODE"));
    default:
      return Errorf("{}: 非预期消息类型 0x{:04x}", W(ErrSTUNMalformed), m->type);
  }
}

// ---- server list ----

std::vector<std::string> builtinSTUNServers() {
  return {"stun.l.google.com:19302", "stun1.l.google.com:19302", "stun.cloudflare.com:3478",
          "stun.nextcloud.com:3478"};
}

std::vector<std::string> DefaultSTUNServers() { return builtinSTUNServers(); }

stunEntry splitSTUNEntry(const std::string& entry) {
  stunEntry e{entry, ""};
  if (auto hp = SplitHostPort(entry)) {
    e.host = hp->host;
    if (hp->hasPort) e.portText = hp->port;
  }
  if (e.portText.empty()) e.portText = "3478";
  return e;
}

Result<uint16_t> parseSTUNPort(const std::string& s) {
  const bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return Errorf("parsing {}: invalid syntax", Quote(s));
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > 65535)) {
    return Errorf("parsing {}: value out of range", Quote(s));
  }
  if (ec != std::errc() || end != s.data() + s.size()) return Errorf("parsing {}: invalid syntax", Quote(s));
  return static_cast<uint16_t>(v);
}

Result<std::vector<std::string>> ParseSTUNServers(std::string_view text, bool dualStack) {
  std::vector<std::string> list;
  for (const auto& part : Split(text, ',')) {
    std::string entry(TrimSpace(part));
    if (entry.empty()) continue;
    const stunEntry e = splitSTUNEntry(entry);
    if (auto port = parseSTUNPort(e.portText); port && *port == 0) {
      return Errorf("wux: STUN 服务器 {} 的端口是 0,请写 1 到 65535 之间的端口", Quote(entry));
    }
    if (auto ip = ParseAddr(e.host); ip && ip->Unmap().Is6() && !dualStack) {
      return Errorf("wux: STUN 服务器 {} 是 IPv6 地址,而查询用的是 IPv4 socket,请换成 IPv4 地址或主机名",
                    Quote(entry));
    }
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace wux::nat
