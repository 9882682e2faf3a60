// The socket side of a TurnClient for tests that talk to a real coturn: one
// UDP socket and a poll loop, the part the path manager plays in the
// program. Datagrams from anyone but the TURN server are dropped here, as
// the path manager drops them. Also a plain UDP socket for the peer side.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nat/turn.hpp"

namespace wux::nat::test {

class UdpSocket {
 public:
  explicit UdpSocket(const std::string& bind = "127.0.0.1:0");
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  AddrPort Local() const;
  bool SendTo(const AddrPort& to, Bytes data) const;
  bool SendTo(const AddrPort& to, const std::string& data) const;
  // The next datagram within the wait, if any.
  std::optional<std::pair<AddrPort, std::string>> Recv(Duration wait) const;

 private:
  int fd_ = -1;
};

class TurnPump {
 public:
  explicit TurnPump(UdpSocket& socket) : socket_(socket) {}

  // Sends, receives and runs the client's timers until done() holds or
  // the limit passes. Returns done().
  bool Run(TurnClient& c, const std::function<bool()>& done, Duration limit);
  // Wraps payload for peer and sends it to the server.
  Error SendVia(TurnClient& c, const AddrPort& peer, const std::string& payload);

  // The clock the client sees: the real one plus Skew, so a test can move
  // the client hours ahead while the server stays in real time.
  TimePoint Now() const { return Clock::now() + Skew; }
  Duration Skew{};

  std::vector<TurnEvent> Events;
  std::vector<std::pair<AddrPort, std::string>> Inbox;  // tunnel datagrams through the relay
  std::vector<Error> Dropped;                           // refused by the client
  bool Saw(TurnEventType t) const;
  const TurnEvent* Last(TurnEventType t) const;

 private:
  void flush(TurnClient& c);
  void receive(TurnClient& c);
  UdpSocket& socket_;
};

}  // namespace wux::nat::test
