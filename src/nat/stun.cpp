#include "nat/stun.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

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
  size_t got = 0;
  while (got < id.size()) {
    ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("wux: 生成 STUN transaction ID 失败: {}", W(SysError("getrandom", errno)));
    }
    got += static_cast<size_t>(n);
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

std::vector<std::string> DefaultSTUNServers() {
  const char* env = std::getenv("WUX_STUN_SERVERS");
  if (env != nullptr) {
    std::vector<std::string> list;
    for (const auto& part : Split(env, ',')) {
      auto entry = TrimSpace(part);
      if (!entry.empty()) list.emplace_back(entry);
    }
    if (!list.empty()) return list;
  }
  return builtinSTUNServers();
}

// ---- resolution ----

Result<std::vector<Addr>> lookupIPv4(const Context& ctx, const std::string& host) {
  // getaddrinfo cannot be interrupted: it runs on a detached thread and
  // reports through shared state that the caller may abandon.
  struct State {
    std::mutex mu;
    bool done = false;
    int rc = 0;
    int sysErr = 0;
    std::vector<Addr> addrs;
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~State() {
      if (efd >= 0) ::close(efd);
    }
  };
  auto st = std::make_shared<State>();
  if (st->efd < 0) return SysError("eventfd", errno);
  if (Error e = ctx.Err()) return Errorf("lookup {}: {}", host, W(e));
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    int sysErr = errno;
    std::vector<Addr> addrs;
    for (addrinfo* it = res; rc == 0 && it; it = it->ai_next) {
      if (it->ai_addr && it->ai_addr->sa_family == AF_INET) {
        addrs.push_back(AddrPort::FromSockaddr(it->ai_addr).addr().Unmap());
      }
    }
    if (res) ::freeaddrinfo(res);
    std::lock_guard lk(st->mu);
    st->done = true;
    st->rc = rc;
    st->sysErr = sysErr;
    st->addrs = std::move(addrs);
    uint64_t one = 1;
    (void)!::write(st->efd, &one, sizeof one);
  }).detach();
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->done) {
        if (st->rc == EAI_NONAME || st->rc == EAI_NODATA) return std::vector<Addr>{};
        if (st->rc == EAI_SYSTEM) return Errorf("lookup {}: {}", host, std::strerror(st->sysErr));
        if (st->rc != 0) return Errorf("lookup {}: {}", host, ::gai_strerror(st->rc));
        return st->addrs;
      }
    }
    if (ctx.WaitFd(st->efd, POLLIN, std::nullopt) == Context::FdWait::Done) {
      return Errorf("lookup {}: {}", host, W(ctx.Err()));
    }
  }
}

namespace {

Result<uint16_t> parsePort(const std::string& s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("parsing {}: invalid syntax", Quote(s));
  }
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v > 65535) return Errorf("parsing {}: value out of range", Quote(s));
  return static_cast<uint16_t>(v);
}

}  // namespace

resolvedTargets resolveSTUNTargets(const Context& ctx, const std::vector<std::string>& entries) {
  resolvedTargets out;
  auto note = [&](Error e) {
    if (!out.err) out.err = std::move(e);
  };
  for (const auto& entry : entries) {
    std::string host = entry, portText;
    if (auto hp = SplitHostPort(entry); hp && hp->hasPort) {
      host = hp->host;
      portText = hp->port;
    } else if (hp) {
      host = hp->host;
    }
    if (portText.empty()) portText = "3478";
    auto port = parsePort(portText);
    if (!port) {
      note(Errorf("wux: STUN 服务器 {} 端口不合法: {}", Quote(entry), W(port.error())));
      continue;
    }
    Addr ip;
    if (auto lit = ParseAddr(host)) {
      ip = lit->Unmap();
    } else {
      auto found = lookupIPv4(ctx, host);
      if (!found) {
        note(Errorf("wux: 解析 STUN 服务器 {} 失败: {}", Quote(entry), W(found.error())));
        continue;
      }
      if (found->empty()) {
        note(Errorf("wux: 解析 STUN 服务器 {} 失败: {}", Quote(entry), Error("没有 A 记录")));
        continue;
      }
      ip = found->front().Unmap();
    }
    AddrPort ap(ip, *port);
    bool seen = std::any_of(out.targets.begin(), out.targets.end(), [&](const stunTarget& t) { return t.addr == ap; });
    if (!seen) out.targets.push_back({entry, ap});
  }
  return out;
}

// ---- the query ----

Result<std::vector<stunResult>> stunQueryAll(const Context& callerCtx, UDPConn* conn,
                                             const std::vector<std::string>& entriesIn,
                                             std::optional<Duration> maxWait) {
  if (conn == nullptr) return ErrNoUDPConn;
  const auto entries = entriesIn.empty() ? DefaultSTUNServers() : entriesIn;
  auto resolved = resolveSTUNTargets(callerCtx, entries);
  const auto& targets = resolved.targets;
  if (targets.empty()) {
    if (resolved.err) return Errorf("wux: 没有可用的 STUN 服务器: {}", W(resolved.err));
    return Error("wux: 没有可用的 STUN 服务器");
  }
  if (Error e = callerCtx.Err()) return e;

  Context ctx = callerCtx;
  CancelFunc release = [] {};
  if (maxWait) {
    std::tie(ctx, release) = WithTimeout(callerCtx, *maxWait);
  } else if (!callerCtx.Deadline()) {
    std::tie(ctx, release) = WithTimeout(callerCtx, kSTUNQueryTimeout);
  }
  Defer releaseOnExit(release);

  std::vector<stunTxID> ids;
  std::vector<std::array<uint8_t, 20>> requests;
  std::map<stunTxID, size_t> byID;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto id = newSTUNTxID();
    if (!id) return id.error();
    ids.push_back(*id);
    requests.push_back(encodeBindingRequest(*id));
    byID[*id] = i;
  }

  ReaderTask reader(ctx, conn);
  std::vector<std::optional<AddrPort>> answers(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) (void)writeTo(conn, requests[i], targets[i].addr);

  size_t pending = targets.size();
  int retransmits = 1;
  TimePoint nextTick = Clock::now() + kSTUNRetransmit;
  bool waiting = true;
  while (pending > 0 && waiting) {
    if (Clock::now() >= nextTick) {
      if (retransmits <= kSTUNMaxRetransmits) {
        for (size_t i = 0; i < targets.size(); ++i) {
          if (!answers[i]) (void)writeTo(conn, requests[i], targets[i].addr);
        }
        ++retransmits;
      }
      nextTick += kSTUNRetransmit;
      if (nextTick <= Clock::now()) nextTick = Clock::now() + kSTUNRetransmit;
      continue;
    }
    rawPacket p;
    switch (reader.Queue().Next(ctx, nextTick, p)) {
      case PacketQueue::Event::Timeout: continue;
      case PacketQueue::Event::Closed:
      case PacketQueue::Event::Done: waiting = false; continue;
      case PacketQueue::Event::Packet: break;
    }
    auto id = stunTxIDOf(p.data);
    if (!id) continue;
    auto it = byID.find(*id);
    if (it == byID.end() || answers[it->second]) continue;
    const auto& target = targets[it->second];
    // Only the IP must match: some servers answer from another port.
    if (p.from.addr() != target.addr.addr()) continue;
    auto reflexive = parseBindingResponse(p.data, *id);
    if (!reflexive) continue;
    answers[it->second] = *reflexive;
    --pending;
  }
  reader.Stop();

  std::vector<stunResult> results;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (answers[i]) results.push_back({targets[i].name, targets[i].addr, *answers[i]});
  }
  return results;
}

}  // namespace wux::nat
