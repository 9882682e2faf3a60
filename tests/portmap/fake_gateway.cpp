/*
 * Plays the router for the mapper tests. The constructor binds up to three UDP sockets and watches
 * the first in the current loop; onReadable drains it, decodes each request into seen, and sends
 * back what the script, or the default grant, returns. The other two sockets only send, so that a
 * reply can come from a wrong address or port. MemRecorder stands in for the journal and can share
 * a log with the gateway, which lets a test compare the order of journal entries and requests.
 */
#include "fake_gateway.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "base/sys.hpp"

namespace wux::portmap::testing {

namespace {

constexpr uint16_t kPort = 5351;

// Big-endian, as both protocols require: 0x9c40 is written as 9c, then 40.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

int bound(const AddrPort& at) {
  auto fd = sys::Socket(AF_INET, SOCK_DGRAM, 0, true);
  if (!fd) throw std::runtime_error(fd.error().text());
  sockaddr_storage ss{};
  socklen_t len = at.ToSockaddr(ss);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("bind " + at.String());
  return *fd;
}

// PCP's response: the request's opcode data with the assigned port and address.
Bytes pcpResponse(const FakeGateway::Request& r, uint8_t result, uint32_t lifetime, uint16_t ext, const Addr& addr) {
  Bytes b = {2, 0x81, 0, result};
  put32(b, lifetime);
  put32(b, 42);  // epoch
  b.insert(b.end(), 12, 0);
  b.insert(b.end(), r.nonce.begin(), r.nonce.end());
  b.push_back(17);
  b.insert(b.end(), 3, 0);
  put16(b, r.port);
  put16(b, ext);
  // Ten zero bytes and ff ff are the prefix of an IPv4-mapped address; the four IPv4 bytes
  // complete the 60.
  b.insert(b.end(), 10, 0);
  b.push_back(0xff);
  b.push_back(0xff);
  const auto a4 = addr.As4();
  b.insert(b.end(), a4.begin(), a4.end());
  return b;
}

}  // namespace

Addr LoopbackAddr(int n) {
  // The low 16 bits of the pid fill the two middle octets: pid 4660 (0x1234) gives 127.18.52.n.
  const int pid = static_cast<int>(::getpid());
  return Addr::V4(127, static_cast<uint8_t>((pid >> 8) & 0xff), static_cast<uint8_t>(pid & 0xff),
                  static_cast<uint8_t>(n));
}

FakeGateway::FakeGateway(Addr ip, bool listen) : ip_(std::move(ip)) {
  // Without listening all descriptors stay -1, and nothing is bound on the address.
  if (!listen) return;
  fd_ = bound(AddrPort(ip_, kPort));
  auto a4 = ip_.As4();
  // The last octet plus 100 must fit in a byte, so n may be at most 155 for a listening gateway.
  other_ = bound(AddrPort(Addr::V4(a4[0], a4[1], a4[2], static_cast<uint8_t>(a4[3] + 100)), kPort));
  otherPort_ = bound(AddrPort(ip_, kPort + 1));
  watch_ = Loop::Current().Watch(fd_, POLLIN, [this](short) { onReadable(); });
}

FakeGateway::~FakeGateway() {
  // The watch ends before the descriptors are closed, so the loop never polls a closed or reused
  // number.
  watch_.Reset();
  for (int fd : {fd_, other_, otherPort_})
    if (fd >= 0) ::close(fd);
}

Bytes FakeGateway::GrantPCP(const Request& r, uint16_t extPort, uint32_t lifetime) const {
  // Zero arguments mean "choose": the suggested port, else the internal one, and the requested
  // lifetime capped by grantLifetime. A request for 7200 with a cap of 2 gets 2, and a delete gets
  // 0.
  const uint16_t ext = extPort ? extPort : (r.suggested ? r.suggested : r.port);
  return pcpResponse(r, 0, lifetime ? lifetime : std::min(r.lifetime, grantLifetime), ext, external);
}

Bytes FakeGateway::RefusePCP(const Request& r, uint8_t result) {
  return pcpResponse(r, result, 0, 0, Addr::V4(0, 0, 0, 0));
}

Bytes FakeGateway::GrantNATPMP(const Request& r, uint16_t extPort, uint32_t lifetime) const {
  Bytes b = {0, static_cast<uint8_t>(0x80 | r.op), 0, 0};
  put32(b, 42);
  if (r.op == 0) {
    const auto a4 = external.As4();
    b.insert(b.end(), a4.begin(), a4.end());
    return b;
  }
  put16(b, r.port);
  // A delete is confirmed with external port 0 and lifetime 0, whatever the arguments say.
  put16(b, r.lifetime == 0 ? 0 : (extPort ? extPort : (r.suggested ? r.suggested : r.port)));
  put32(b, r.lifetime == 0 ? 0 : (lifetime ? lifetime : std::min(r.lifetime, grantLifetime)));
  return b;
}

Bytes FakeGateway::RefuseNATPMP(const Request& r, uint16_t result) {
  Bytes b = {0, static_cast<uint8_t>(0x80 | r.op)};
  put16(b, result);
  put32(b, 42);
  return b;
}

void FakeGateway::onReadable() {
  uint8_t buf[1200];
  for (;;) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // This is the only way out of the loop, so fd_ must not block once it is drained.
    if (n < 0) return;
    Request r;
    r.from = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&from));
    if (n >= 60 && buf[0] == 2 && buf[1] == 1) {
      r.pcp = true;
      r.op = 1;
      r.lifetime = get32(buf + 4);
      r.nonce.assign(buf + 24, buf + 36);
      r.port = get16(buf + 40);
      r.suggested = get16(buf + 42);
    } else if (n >= 2 && buf[0] == 0 && buf[1] == 0) {
      r.op = 0;
    } else if (n >= 12 && buf[0] == 0 && buf[1] == 1) {
      r.op = 1;
      r.port = get16(buf + 4);
      r.suggested = get16(buf + 6);
      r.lifetime = get32(buf + 8);
    } else {
      continue;
    }
    // Recorded before the silent check, so tests can count requests that get no answer.
    seen.push_back(r);
    if (log) log->push_back(r.pcp ? "request PCP" : "request NAT-PMP");
    if (silent) continue;
    std::vector<Reply> replies;
    if (r.pcp) {
      replies = pcp ? pcp(r) : std::vector<Reply>{{GrantPCP(r)}};
    } else {
      replies = natpmp ? natpmp(r) : std::vector<Reply>{{GrantNATPMP(r)}};
    }
    for (const Reply& rep : replies) {
      const int fd = rep.fromSocket == 1 ? other_ : rep.fromSocket == 2 ? otherPort_ : fd_;
      (void)::sendto(fd, rep.bytes.data(), rep.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
}

Result<uint64_t> MemRecorder::Add(const std::string& op, Json args) {
  if (failAdd) return Error("wux: 写日志失败: disk full");
  // Sequence numbers start at 1 and stay unique because records_ never shrinks; finished ones are
  // only listed in done_.
  const uint64_t seq = records_.size() + 1;
  if (log_) log_->push_back("journal " + args.value("proto", std::string()));
  records_.push_back({seq, op, std::move(args)});
  return seq;
}

Error MemRecorder::Done(uint64_t seq) {
  done_.push_back(seq);
  return {};
}

std::vector<journal::Record> MemRecorder::Pending() const {
  std::vector<journal::Record> out;
  for (const auto& r : records_)
    if (std::find(done_.begin(), done_.end(), r.seq) == done_.end()) out.push_back(r);
  return out;
}

}  // namespace wux::portmap::testing
