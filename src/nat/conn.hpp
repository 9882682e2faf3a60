// The packet connection that every NAT-traversal operation works on, its
// socket implementation, and what the operations need around it: the send
// helper with its other-family retry, the local port and this machine's own
// addresses.
//
// PacketConn is the seam between the protocol steps and whoever owns the
// socket: an operation sends through SendTo and registers a receiver that is
// offered each received datagram. UDPConn implements it on one IPv4 UDP
// socket watched by the calling thread's event loop; later owners (a path
// manager demultiplexing one socket for STUN, probes, TURN and WireGuard)
// implement it the same way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"

namespace wux::nat {

using Bytes = std::span<const uint8_t>;

// A datagram connection shared by several protocol steps.
//
// Receivers are offered each received datagram in the order they
// subscribed, until one returns true (it consumed the datagram). Receivers
// run on the connection's loop thread and must not wait; they may
// unsubscribe (themselves or others) and subscribe while being called.
// Empty datagrams are never offered. IPv4-mapped senders are given as plain
// IPv4.
class PacketConn {
 public:
  using Receiver = std::function<bool(const AddrPort& from, Bytes data)>;

  // Owns one registration; destroying or resetting it unsubscribes.
  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& o) noexcept : cancel_(std::move(o.cancel_)) { o.cancel_ = nullptr; }
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    void Reset();
    explicit operator bool() const { return static_cast<bool>(cancel_); }

   private:
    std::function<void()> cancel_;
  };

  virtual ~PacketConn() = default;
  // Sends one datagram. A failed send loses the datagram, nothing else.
  virtual Error SendTo(Bytes data, const AddrPort& to) = 0;
  [[nodiscard]] virtual Subscription Subscribe(Receiver r) = 0;
  // Why the connection can no longer receive; nil while it can.
  virtual Error ReadErr() const = 0;
  // The local port (1 to 65535).
  virtual Result<int> LocalPort() const = 0;
};

// An IPv4 UDP socket, non-blocking and close-on-exec. Move-only; closes its
// descriptor on destruction.
//
// While at least one receiver is subscribed, the socket is watched by the
// event loop of the thread that subscribed first (Loop::Current()), and each
// wake-up reads every datagram waiting. Without a receiver nothing is read:
// datagrams wait in the socket for the next operation. Use it from one
// thread; other threads may only send.
class UDPConn final : public PacketConn {
 public:
  UDPConn();
  explicit UDPConn(int fd);  // takes the descriptor; -1 makes a closed conn
  ~UDPConn() override;
  UDPConn(UDPConn&& o) noexcept;
  UDPConn& operator=(UDPConn&& o) noexcept;
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // A socket bound to 0.0.0.0 with a port chosen by the system.
  static Result<UDPConn> ListenUDP4();

  int fd() const;
  bool IsOpen() const { return fd() >= 0; }
  Error Close();

  // Sends once; when that fails and the address has another form (IPv4 <->
  // IPv4-mapped IPv6), tries that form once.
  Error SendTo(Bytes data, const AddrPort& to) override;
  Subscription Subscribe(Receiver r) override;
  Error ReadErr() const override;
  Result<int> LocalPort() const override;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The connection's local port; ErrNoUDPConn without a connection.
Result<int> localPort(const PacketConn* conn);

// SendTo through a possibly absent connection (ErrNoUDPConn).
Error writeTo(PacketConn* conn, Bytes data, const AddrPort& to);
std::optional<AddrPort> altFamily(const AddrPort& ap);

// One network interface as the system lists it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<Addr> addrs;
};

// The system's interfaces in its order; empty when they cannot be listed.
std::vector<Interface> systemInterfaces();
// The addresses of up, non-loopback interfaces that usableHostAddr accepts,
// without repeats: all IPv6 ones first, then the IPv4 ones.
std::vector<Addr> localAddrsOf(const std::vector<Interface>& ifaces);
std::vector<Addr> localAddrs();
bool usableHostAddr(const Addr& a);
// The first global IPv6 address of this machine, or an absent Addr.
Addr globalIPv6();

}  // namespace wux::nat
