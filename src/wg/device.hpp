// The engine at work: the core (core.hpp) between a TUN interface and a
// link to the network, on the event loop of the thread that starts it.
//
// Sending: packets read from the TUN (large segments cut, offload.hpp)
// are sealed in batches and handed to the link together, so it can send
// runs of them as one segmented send. Receiving: the link hands over what
// arrived for the engine (Receive); it is opened in a batch, and TCP
// segments of one flow go to the TUN merged. The crypto of a batch runs on
// a pool of worker threads beside the loop (workers.hpp); order is kept.
//
// The link is either the path manager, which owns the run's socket and
// decides where datagrams go, or a socket of the device's own (UdpLink).
// The device's log goes to standard output, a line per message.
//
// One thread: the one that started it (its loop); not from other threads.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/loop.hpp"
#include "wg/core.hpp"
#include "wg/offload.hpp"
#include "wg/tun.hpp"
#include "wg/udp.hpp"
#include "wg/workers.hpp"

namespace wux::wg {

// The device log: "ERROR: wux/wg: 2026/12/15 12:01:34 msg" lines, and
// with level 2 the "DEBUG: " ones too, on standard output.
struct Log {
  int level = 1;
  std::string prefix = "wux/wg: ";
  void Error(const std::string& msg) const;
  void Debug(const std::string& msg) const;
};

// Where the device's datagrams go.
class Link {
 public:
  virtual ~Link() = default;
  // Each to its address (the core's idea of the peer's endpoint, or the
  // sender of what a cookie answers); kHeadroom bytes before each are the
  // link's to use.
  virtual void Send(std::span<const TxDatagram> d) = 0;
};

struct DeviceConfig {
  Config core;
  size_t workers = DefaultWorkers();
  Log log;
};

struct PeerStatus {
  PublicKey key{};
  AddrPort endpoint;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  SysTime lastHandshake{};  // the epoch: never
};

struct DeviceCounters {
  uint64_t tunPackets = 0;       // read from the TUN (large ones counted once)
  uint64_t noRoute = 0;          // for no peer's allowed IPs
  uint64_t tunWrites = 0;        // writes to the TUN (merged ones counted once)
  uint64_t tunWriteErrors = 0;
  uint64_t malformedFromTun = 0;
};

class Device {
 public:
  static Result<std::unique_ptr<Device>> Start(DeviceConfig c, std::unique_ptr<TunDevice> tun, Link* link);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void SetLink(Link* link) { link_ = link; }
  // What arrived for the engine, in arrival order; may be changed in place.
  void Receive(std::span<RxDatagram> d);

  const std::string& Name() const { return tun_->Name(); }
  size_t PeerCount() const { return core_.PeerCount(); }
  PeerStatus Status(size_t p) const;
  // Called on the loop when a handshake with a peer completed.
  void OnHandshake(std::function<void(size_t peer)> f) { onHandshake_ = std::move(f); }
  // Called with the sender of every batch's authenticated datagrams.
  void OnAuthenticated(std::function<void(const AddrPort& from)> f) { onAuth_ = std::move(f); }
  // Where a peer is from now on (its path moved).
  void SetEndpoint(size_t p, const AddrPort& a) { core_.SetEndpoint(p, a); }
  // Starts a handshake with p now.
  void Initiate(size_t p);
  const CoreStats& ProtocolCounters() const { return core_.Counters(); }
  const DeviceCounters& Counters() const { return counters_; }

 private:
  Device(DeviceConfig c, std::unique_ptr<TunDevice> tun, Link* link);
  struct Slot {
    size_t peer = 0;
    size_t len = 0;   // of the plaintext
    uint8_t* msg = nullptr;
  };
  void onTun();
  void onTimer();
  void rearm();
  void fromTun(uint8_t* buf, size_t n, TimePoint now, Output& out);
  uint8_t* take(size_t peer, size_t len, TimePoint now, Output& out);
  void seal(TimePoint now, Output& out);
  void handle(Output& out, TimePoint now);
  void writeTun(std::span<const iovec> iov);

  Log log_;
  Core core_;
  std::unique_ptr<TunDevice> tun_;
  Link* link_;
  Workers workers_;
  Coalescer coalescer_;
  std::vector<uint8_t> readBuf_;
  std::vector<uint8_t> arena_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::vector<SealJob> seals_;
  std::vector<TxDatagram> tx_;
  struct Opening {
    OpenJob job;
    const AddrPort* from;
  };
  std::vector<Opening> opens_;
  std::vector<std::vector<uint8_t>> control_;  // handshake datagrams with their headroom
  std::vector<AddrPort> controlTo_;
  std::function<void(size_t)> onHandshake_;
  std::function<void(const AddrPort&)> onAuth_;
  DeviceCounters counters_;
  bool writeFailing_ = false;
  Loop::Handle tunWatch_, timer_;
  std::optional<TimePoint> armedAt_;
};

// A UDP socket of the device's own ([::]:port serving IPv4 too, or
// 0.0.0.0:port where the host has no IPv6), read on the loop.
class UdpLink final : public Link {
 public:
  static Result<std::unique_ptr<UdpLink>> Listen(int port);
  ~UdpLink() override;
  int Port() const { return port_; }
  // Feeds what arrives to d (null: nothing).
  void Attach(Device* d);
  void Send(std::span<const TxDatagram> d) override;
  bool Segmenting() const { return io_.Segmenting(); }
  bool Coalescing() const { return io_.Coalescing(); }

 private:
  UdpLink(int fd, bool dual, int port) : fd_(fd), port_(port), io_(fd, dual) {}
  void onReadable();
  int fd_;
  int port_;
  UdpIO io_;
  Device* dev_ = nullptr;
  Loop::Handle watch_;
  std::vector<TxDatagram> valid_;
};

}  // namespace wux::wg
