#include "turn_pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace wux::nat::test {

UdpSocket::UdpSocket(const std::string& bind) {
  auto at = ParseAddrPort(bind);
  if (!at) return;
  sockaddr_storage sa{};
  socklen_t len = at->ToSockaddr(sa);
  int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

AddrPort UdpSocket::Local() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&sa));
}

bool UdpSocket::SendTo(const AddrPort& to, Bytes data) const {
  sockaddr_storage sa{};
  socklen_t len = to.ToSockaddr(sa);
  return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), len) ==
         static_cast<ssize_t>(data.size());
}

bool UdpSocket::SendTo(const AddrPort& to, const std::string& data) const {
  return SendTo(to, Bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::optional<std::pair<AddrPort, std::string>> UdpSocket::Recv(Duration wait) const {
  pollfd p{fd_, POLLIN, 0};
  int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  if (::poll(&p, 1, std::max(ms, 0)) <= 0) return std::nullopt;
  char buf[65536];
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::nullopt;
  return std::make_pair(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&sa)), std::string(buf, static_cast<size_t>(n)));
}

void TurnPump::flush(TurnClient& c) {
  while (auto d = c.PollTransmit()) (void)socket_.SendTo(c.Server(), *d);
  while (auto e = c.PollEvent()) Events.push_back(*e);
}

void TurnPump::receive(TurnClient& c) {
  for (;;) {
    auto got = socket_.Recv(Duration::zero());
    if (!got) return;
    if (got->first != c.Server()) continue;  // not the TURN server: dropped
    Bytes d(reinterpret_cast<const uint8_t*>(got->second.data()), got->second.size());
    auto r = c.HandleDatagram(Now(), d);
    if (!r) {
      Dropped.push_back(r.error());
    } else if (*r) {
      Inbox.emplace_back((*r)->Peer, std::string((*r)->Payload.begin(), (*r)->Payload.end()));
    }
  }
}

bool TurnPump::Run(TurnClient& c, const std::function<bool()>& done, Duration limit) {
  TimePoint end = Clock::now() + limit;
  for (;;) {
    flush(c);
    if (done()) return true;
    TimePoint wall = Clock::now();
    if (wall >= end) return false;
    Duration wait = std::min<Duration>(end - wall, std::chrono::milliseconds(100));
    if (auto t = c.PollTimeout()) wait = std::clamp<Duration>(*t - Now(), Duration::zero(), wait);
    pollfd p{socket_.Fd(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    receive(c);
    if (auto t = c.PollTimeout(); t && Now() >= *t) c.HandleTimeout(Now());
  }
}

Error TurnPump::SendVia(TurnClient& c, const AddrPort& peer, const std::string& payload) {
  std::vector<uint8_t> out;
  Bytes p(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  if (Error e = c.Wrap(peer, p, out)) return e;
  if (!socket_.SendTo(c.Server(), out)) return Error("sendto failed");
  return {};
}

bool TurnPump::Saw(TurnEventType t) const {
  return std::any_of(Events.begin(), Events.end(), [&](const TurnEvent& e) { return e.Type == t; });
}

const TurnEvent* TurnPump::Last(TurnEventType t) const {
  for (auto it = Events.rbegin(); it != Events.rend(); ++it) {
    if (it->Type == t) return &*it;
  }
  return nullptr;
}

}  // namespace wux::nat::test
