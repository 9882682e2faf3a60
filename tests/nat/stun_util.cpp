#include "stun_util.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace wux::nat::test {

std::vector<uint8_t> Attr(uint16_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                           static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
  out.reserve(4 + value.size() + 3);
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}

std::vector<uint8_t> Msg(uint16_t type, const stunTxID& id, const std::vector<uint8_t>& attrs) {
  std::vector<uint8_t> out{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                           static_cast<uint8_t>(attrs.size() >> 8), static_cast<uint8_t>(attrs.size()),
                           0x21, 0x12, 0xA4, 0x42};
  out.reserve(20 + attrs.size());
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), attrs.begin(), attrs.end());
  return out;
}

std::vector<uint8_t> XorV4(const AddrPort& ap) {
  auto a = ap.addr().As4();
  uint16_t p = ap.port() ^ 0x2112;
  return {0, 1, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p), static_cast<uint8_t>(a[0] ^ 0x21),
          static_cast<uint8_t>(a[1] ^ 0x12), static_cast<uint8_t>(a[2] ^ 0xA4), static_cast<uint8_t>(a[3] ^ 0x42)};
}

namespace {

int bindUDP(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    throw std::runtime_error("bind " + ip);
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

}  // namespace

FakeStun::FakeStun(Options o) : o_(std::move(o)) {
  fd_ = bindUDP(o_.ip, 0);
  port_ = portOf(fd_);
  replyFd_ = o_.replyFrom ? bindUDP(*o_.replyFrom, 0) : fd_;
  thread_ = std::thread([this] { run(); });
}

FakeStun::~FakeStun() {
  stop_ = true;
  thread_.join();
  if (replyFd_ != fd_) close(replyFd_);
  close(fd_);
}

std::string FakeStun::Addr() const { return o_.ip + ":" + std::to_string(port_); }

void FakeStun::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t buf[2048];
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n <= 0) continue;
    ++requests_;
    auto id = stunTxIDOf(Bytes(buf, static_cast<size_t>(n)));
    if (o_.silent || !id) continue;
    if (o_.delay.count()) std::this_thread::sleep_for(o_.delay);
    AddrPort from = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    uint16_t port = o_.reportPort.value_or(from.port());
    auto send = [&](const std::vector<uint8_t>& m) {
      sendto(replyFd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    };
    if (o_.garbageFirst && requests_ == 1) {
      send(Msg(0x0101, *id, Attr(0x0020, {0, 9, 0, 0})));
      continue;
    }
    for (int i = 0; i < o_.copies; ++i) {
      send(Msg(0x0101, *id, Attr(0x0020, XorV4(AddrPort(from.addr(), static_cast<uint16_t>(port + i))))));
    }
  }
}

}  // namespace wux::nat::test
