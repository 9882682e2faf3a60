#include "dns_util.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/sys.hpp"

namespace wux::dns::test {

namespace {

void put16(Msg& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

int mustSocket(int type, const AddrPort& bindTo) {
  auto fd = sys::Socket(bindTo.addr().Is4() ? AF_INET : AF_INET6, type, 0, true);
  if (!fd) throw std::runtime_error(fd.error().text());
  int one = 1;
  ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = bindTo.ToSockaddr(ss);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("bind failed");
  return *fd;
}

AddrPort localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string firstLabel(const Msg& q) {
  if (q.size() <= kHeaderSize) return "";
  const size_t n = q[kHeaderSize];
  if (kHeaderSize + 1 + n > q.size()) return "";
  return std::string(q.begin() + kHeaderSize + 1, q.begin() + static_cast<ptrdiff_t>(kHeaderSize + 1 + n));
}

// Bytes framed by their length, as DNS over TCP sends them.
Msg framed(const Msg& m) {
  Msg out;
  put16(out, static_cast<uint16_t>(m.size()));
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

// Takes every whole framed message off the front of buf.
void unframe(Msg& buf, std::vector<Msg>& out) {
  while (buf.size() >= 2) {
    const size_t n = static_cast<size_t>(buf[0] << 8 | buf[1]);
    if (buf.size() < 2 + n) return;
    out.emplace_back(buf.begin() + 2, buf.begin() + 2 + static_cast<ptrdiff_t>(n));
    buf.erase(buf.begin(), buf.begin() + 2 + static_cast<ptrdiff_t>(n));
  }
}

}  // namespace

Msg MakeQuery(uint16_t id, const std::string& name, uint16_t type, uint16_t ednsSize) {
  Msg m;
  put16(m, id);
  put16(m, 0x0100);  // RD
  put16(m, 1);
  put16(m, 0);
  put16(m, 0);
  put16(m, ednsSize ? 1 : 0);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      m.push_back(static_cast<uint8_t>(dot - start));
      m.insert(m.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
    }
    start = dot + 1;
  }
  m.push_back(0);
  put16(m, type);
  put16(m, 1);
  if (ednsSize) {
    m.push_back(0);  // root name
    put16(m, 41);    // OPT
    put16(m, ednsSize);
    put16(m, 0);
    put16(m, 0);
    put16(m, 0);
  }
  return m;
}

uint16_t AnswerCount(const Msg& m) { return m.size() >= 8 ? static_cast<uint16_t>(m[6] << 8 | m[7]) : 0; }

// ---- FakeUpstream ----

FakeUpstream::FakeUpstream() {
  udp_ = mustSocket(SOCK_DGRAM, MustParseAddrPort("127.0.0.1:0"));
  addr_ = localOf(udp_);
  tcp_ = mustSocket(SOCK_STREAM, addr_);
  ::listen(tcp_, 16);
  spoof_ = mustSocket(SOCK_DGRAM, MustParseAddrPort("127.0.0.1:0"));
  Loop& loop = Loop::Current();
  udpW_ = loop.Watch(udp_, POLLIN, [this](short) { onUdp(); });
  tcpW_ = loop.Watch(tcp_, POLLIN, [this](short) { onAccept(); });
}

FakeUpstream::~FakeUpstream() {
  udpW_.Reset();
  tcpW_.Reset();
  for (auto& [fd, c] : conns_) {
    c.w.Reset();
    ::close(fd);
  }
  ::close(udp_);
  ::close(tcp_);
  ::close(spoof_);
}

Msg FakeUpstream::respond(const Msg& q, bool udp, bool* silent) {
  const std::string label = firstLabel(q);
  *silent = label == "silent";
  auto end = QuestionEnd(q);
  if (!end) return {};
  const int count = label == "big" ? 40 : 1;
  Msg a;
  put16(a, MessageID(q));
  put16(a, 0x8180);  // QR RD RA
  put16(a, 1);
  put16(a, static_cast<uint16_t>(count));
  put16(a, 0);
  put16(a, 0);
  a.insert(a.end(), q.begin() + kHeaderSize, q.begin() + static_cast<ptrdiff_t>(*end));
  const size_t limit = q.size() > *end ? 4096 : kClassicUdpSize;  // an OPT record follows
  for (int i = 0; i < count; ++i) {
    put16(a, 0xc00c);
    put16(a, 1);
    put16(a, 1);
    put16(a, 0);
    put16(a, 60);
    put16(a, 4);
    a.insert(a.end(), {192, 0, 2, static_cast<uint8_t>(i + 1)});
  }
  if (udp && a.size() > limit) {
    a.resize(*end);
    a[2] |= 0x02;  // TC
    a[6] = a[7] = 0;
  }
  return a;
}

void FakeUpstream::onUdp() {
  Msg buf(65535);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return;
  buf.resize(static_cast<size_t>(n));
  ++udpQueries;
  udpPorts.push_back(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port());
  bool silent = false;
  Msg a = respond(buf, true, &silent);
  if (silent || a.empty()) return;
  if (firstLabel(buf) == "spoof") {
    Msg fake = a;
    fake[3] = (fake[3] & 0xf0) | 3;  // NXDOMAIN
    fake[6] = fake[7] = 0;
    fake.resize(QuestionEnd(buf).value_or(kHeaderSize));
    ::sendto(spoof_, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

void FakeUpstream::onAccept() {
  auto fd = sys::Accept(tcp_, true);
  if (!fd) return;
  const int f = *fd;
  conns_.emplace_back(f, Conn{});
  conns_.back().second.w = Loop::Current().Watch(f, POLLIN, [this, f](short) { onConn(f); });
}

void FakeUpstream::onConn(int fd) {
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->first != fd) continue;
    uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      it->second.w.Reset();
      ::close(fd);
      conns_.erase(it);
      return;
    }
    it->second.in.insert(it->second.in.end(), buf, buf + n);
    std::vector<Msg> qs;
    unframe(it->second.in, qs);
    for (const Msg& q : qs) {
      ++tcpQueries;
      bool silent = false;
      Msg a = respond(q, false, &silent);
      if (silent || a.empty()) continue;
      Msg out = framed(a);
      (void)::send(fd, out.data(), out.size(), 0);
    }
    return;
  }
}

// ---- clients ----

UdpClient::UdpClient(const std::string& local) { fd_ = mustSocket(SOCK_DGRAM, AddrPort(MustParseAddr(local), 0)); }
UdpClient::~UdpClient() { ::close(fd_); }

void UdpClient::Send(const Msg& m, const AddrPort& to) const {
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(ss);
  ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

std::vector<Msg> UdpClient::Receive(size_t n, Duration wait) {
  std::vector<Msg> got;
  Loop& loop = Loop::Current();
  Loop::Handle w = loop.Watch(fd_, POLLIN, [&](short) {
    Msg buf(65535);
    const ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
    if (r < 0) return;
    buf.resize(static_cast<size_t>(r));
    got.push_back(std::move(buf));
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), wait);
  (void)loop.Run(ctx, [&] { return got.size() >= n; });
  cancel();
  return got;
}

TcpClient::TcpClient(const AddrPort& to, const std::string& local) {
  fd_ = mustSocket(SOCK_STREAM, AddrPort(MustParseAddr(local), 0));
  (void)sys::SetNonblock(fd_, false);
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(ss);
  // Loopback: the kernel completes the handshake from the listen backlog.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("connect failed");
  (void)sys::SetNonblock(fd_, true);
}

TcpClient::~TcpClient() { ::close(fd_); }

void TcpClient::Send(const Msg& m) { SendRaw(framed(m)); }

void TcpClient::SendRaw(const Msg& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

void TcpClient::HalfClose() { ::shutdown(fd_, SHUT_WR); }

std::vector<Msg> TcpClient::Receive(size_t n, Duration wait) {
  std::vector<Msg> got;
  Loop& loop = Loop::Current();
  Loop::Handle w = loop.Watch(fd_, POLLIN, [&](short) {
    uint8_t buf[4096];
    const ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r <= 0) {
      if (r == 0 || (errno != EAGAIN && errno != EINTR)) closed_ = true;
      return;
    }
    in_.insert(in_.end(), buf, buf + r);
    unframe(in_, got);
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), wait);
  (void)loop.Run(ctx, [&] { return got.size() >= n || closed_; });
  cancel();
  return got;
}

}  // namespace wux::dns::test
