// Test parts for the DNS forwarder, all on the thread's loop and on
// loopback: a DNS message builder, an upstream resolver with a few fixed
// behaviours, and UDP and TCP clients that wait for answers on the loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/loop.hpp"
#include "base/netip.hpp"
#include "dns/message.hpp"

namespace wux::dns::test {

using Msg = std::vector<uint8_t>;

// A standard query for name (type A unless given), with an EDNS OPT record
// advertising ednsSize when that is not 0.
Msg MakeQuery(uint16_t id, const std::string& name, uint16_t type = 1, uint16_t ednsSize = 0);
// The answer count of a message.
uint16_t AnswerCount(const Msg& m);

// An upstream resolver on 127.0.0.1 (UDP and TCP, one port) answering by
// the first label of the name:
//   silent   never answers
//   big      40 A records (over UDP: truncated, TC, unless EDNS allows it)
//   spoof    first a NXDOMAIN from another port, then the real answer
//   other    one A record, 192.0.2.1
class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  const AddrPort& Addr() const { return addr_; }
  int udpQueries = 0;
  int tcpQueries = 0;
  std::vector<uint16_t> udpPorts;  // the source port of each UDP query

 private:
  void onUdp();
  void onAccept();
  void onConn(int fd);
  Msg respond(const Msg& q, bool udp, bool* silent);

  AddrPort addr_;
  int udp_ = -1, tcp_ = -1, spoof_ = -1;
  Loop::Handle udpW_, tcpW_;
  struct Conn {
    Loop::Handle w;
    Msg in;
  };
  std::vector<std::pair<int, Conn>> conns_;
};

class UdpClient {
 public:
  explicit UdpClient(const std::string& local = "127.0.0.1");
  ~UdpClient();
  void Send(const Msg& m, const AddrPort& to) const;
  // Runs the loop until n messages came or `wait` passed: what came.
  std::vector<Msg> Receive(size_t n, Duration wait);

 private:
  int fd_ = -1;
};

class TcpClient {
 public:
  explicit TcpClient(const AddrPort& to, const std::string& local = "127.0.0.1");
  ~TcpClient();
  void Send(const Msg& m);       // framed by its length
  void SendRaw(const Msg& bytes);
  void HalfClose();  // no more to send (shutdown for writing)
  // Runs the loop until n messages came, the server closed or `wait`
  // passed: what came.
  std::vector<Msg> Receive(size_t n, Duration wait);
  bool Closed() const { return closed_; }

 private:
  int fd_ = -1;
  Msg in_;
  bool closed_ = false;
};

}  // namespace wux::dns::test
