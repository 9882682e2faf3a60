// The UDP socket that every NAT-traversal operation shares, and what the
// operations need around it: the background reader that turns the socket into
// a bounded queue of datagrams, the send helper with its other-family retry,
// the socket's local port and this machine's own addresses.
//
// UDPConn owns one IPv4 UDP descriptor; the caller opens and closes it, the
// operations only borrow it. During an operation exactly one ReaderTask reads
// the socket while the operation's own thread writes to it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"

namespace wux::nat {

using Bytes = std::span<const uint8_t>;

// An IPv4 UDP socket. Move-only; closes its descriptor on destruction.
// Reads and writes may happen from two threads at once (one each).
class UDPConn {
 public:
  UDPConn() = default;
  explicit UDPConn(int fd) : fd_(fd) {}
  ~UDPConn();
  UDPConn(UDPConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UDPConn& operator=(UDPConn&& o) noexcept;
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // A socket bound to 0.0.0.0 with a port chosen by the system.
  static Result<UDPConn> ListenUDP4();

  int fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  Error Close();
  // Sets (or with nullopt clears) the receive time-out of the socket so
  // that a read gives up at `when`.
  Error SetReadDeadline(std::optional<TimePoint> when);
  // The receive time-out currently set; zero when none.
  Result<Duration> ReadTimeout() const;

 private:
  int fd_ = -1;
};

// The socket's local port (1 to 65535).
Result<int> localPort(const UDPConn* conn);

// One received datagram with its own copy of the bytes.
struct rawPacket {
  std::vector<uint8_t> data;
  AddrPort from;  // IPv4-mapped senders are stored as plain IPv4
};

// A queue of at most 32 datagrams between the reader and the operation.
// ReadyFd() is readable while a packet waits or once the queue is closed, so
// the operation can wait for it together with its context.
class PacketQueue {
 public:
  static constexpr size_t kCapacity = 32;
  PacketQueue();
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Waits while the queue is full. False when ctx ended or the queue closed
  // before the packet was taken.
  bool Push(rawPacket p, const Context& ctx);
  void Close();
  bool Closed() const;
  size_t Size() const;

  enum class Event { Packet, Closed, Timeout, Done };
  // The next packet, waiting until `until` or the end of ctx. A queue that
  // has been closed and drained reports Closed.
  Event Next(const Context& ctx, TimePoint until, rawPacket& out);

 private:
  void updateReady();  // with mu_ held
  mutable std::mutex mu_;
  std::condition_variable space_;
  std::deque<rawPacket> items_;
  bool closed_ = false;
  bool ready_ = false;
  int efd_ = -1;
};

// Reads the socket into the queue until ctx ends or the socket fails. Each
// read waits at most 250 ms (or until ctx's earlier deadline).
void readLoop(const Context& ctx, UDPConn* conn, PacketQueue& queue);

// The reader of one operation. Starts readLoop on its own thread; Stop()
// (also run by the destructor) cancels it, waits until it has closed the
// queue and signalled its finish, joins it and clears the read deadline.
class ReaderTask {
 public:
  static constexpr auto kReadDeadline = std::chrono::milliseconds(250);
  ReaderTask(const Context& ctx, UDPConn* conn);
  ~ReaderTask() { Stop(); }
  ReaderTask(const ReaderTask&) = delete;
  ReaderTask& operator=(const ReaderTask&) = delete;

  PacketQueue& Queue() { return queue_; }
  void Stop();

 private:
  UDPConn* conn_;
  std::pair<Context, CancelFunc> derived_;  // the reader's own context
  PacketQueue queue_;
  std::promise<void> finished_;
  std::future<void> finishedWait_;
  std::thread thread_;
  bool stopped_ = false;
};

// True when err, or an error it wraps, is a socket time-out.
bool isTimeout(const Error& err);

// Sends one datagram; when that fails and the address has another form
// (IPv4 <-> IPv4-mapped IPv6), tries that form once.
Error writeTo(UDPConn* conn, Bytes data, const AddrPort& to);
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
