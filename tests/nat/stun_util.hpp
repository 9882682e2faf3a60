// Test helpers for the nat package: STUN message builders and a scripted
// STUN server on a loopback address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/netip.hpp"
#include "nat/stun.hpp"

namespace wux::nat::test {

inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One attribute with its padding.
std::vector<uint8_t> Attr(uint16_t type, const std::vector<uint8_t>& value);
// A message with a correct header around the attribute bytes.
std::vector<uint8_t> Msg(uint16_t type, const stunTxID& id, const std::vector<uint8_t>& attrs);
// XOR-MAPPED-ADDRESS value for an IPv4 address and port.
std::vector<uint8_t> XorV4(const AddrPort& ap);

// A STUN server on a loopback address, run on its own thread.
class FakeStun {
 public:
  struct Options {
    std::string ip = "127.0.0.1";
    bool silent = false;                    // counts requests, never answers
    std::optional<std::string> replyFrom;   // answer through a socket on this IP (any port)
    bool garbageFirst = false;              // the first answer to each request is malformed
    std::chrono::milliseconds delay{0};     // before answering
    std::optional<uint16_t> reportPort;     // claim this reflexive port
    int copies = 1;                         // answers per request (later ones claim port+1)
  };
  explicit FakeStun(Options o);
  ~FakeStun();
  FakeStun(const FakeStun&) = delete;
  FakeStun& operator=(const FakeStun&) = delete;

  std::string Addr() const;  // ip:port
  int Requests() const { return requests_; }

 private:
  void run();
  Options o_;
  int fd_ = -1;
  int replyFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace wux::nat::test
