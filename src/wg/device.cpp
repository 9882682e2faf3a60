/*
 * Moves packets between the TUN, the protocol core and the link, on one event loop. Outbound
 * packets are routed, cut into slots by take(), sealed as a batch and sent; inbound datagrams pass
 * the core, are opened as a batch and are written to the TUN in order. The core does not send by
 * itself: it leaves its requests in an Output, which handle() carries out. Entry points therefore
 * end with handle() and then rearm(), so that the timer follows the core's new state. UdpLink is a
 * link with its own socket, feeding Receive from the same loop.
 */
#include "wg/device.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/sys.hpp"

namespace wux::wg {

namespace {

// Slots of one sealing batch: room for the largest packet a TUN of the
// largest MTU gives, its padding and tag, and the link's headroom.
constexpr size_t kTxSlots = 256;
constexpr size_t kMaxPlain = 9000;
constexpr size_t kSlotSize = kHeadroom + kTransportHeader + kMaxPlain + 16 + kTagLen;
// These two limits bound the work of one wake, so a busy TUN or socket cannot keep the loop from
// its timers and other descriptors.
constexpr int kReadsPerWake = 64;
constexpr int kRecvRoundsPerWake = 8;
// Batches smaller than this are not worth waking the workers for.
constexpr size_t kParallelMin = 8;
// 4 MiB; the kernel may grant less.
constexpr int kSocketBuffer = 4 << 20;

void logLine(const char* level, const std::string& prefix, const std::string& msg) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  // The line is built whole and written with one call, then flushed, so that a reader of a pipe
  // sees it at once.
  std::string line = std::string(level) + ": " + prefix + when + " " + msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The first four key bytes as eight hex digits, enough to tell peers apart in a log.
std::string keyShort(const PublicKey& k) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    s += hex[k[i] >> 4];
    s += hex[k[i] & 15];
  }
  return s + "…";
}

}  // namespace

void Log::Error(const std::string& msg) const { logLine("ERROR", prefix, msg); }
void Log::Debug(const std::string& msg) const {
  if (level >= 2) logLine("DEBUG", prefix, msg);
}

Device::Device(DeviceConfig c, std::unique_ptr<TunDevice> tun, Link* link)
    : log_(std::move(c.log)),
      core_(std::move(c.core)),
      tun_(std::move(tun)),
      link_(link),
      workers_(c.workers),
      readBuf_(kVnetHdrLen + kMaxSuperPacket + 64),
      arena_(kTxSlots * kSlotSize),
      slots_(kTxSlots) {
  // Each slot owns a fixed part of arena_, and msg starts kHeadroom into it so the link can write
  // in front of the message. The pointers stay valid because arena_ is not resized after
  // construction.
  for (size_t i = 0; i < kTxSlots; ++i) slots_[i].msg = arena_.data() + i * kSlotSize + kHeadroom;
}

Result<std::unique_ptr<Device>> Device::Start(DeviceConfig c, std::unique_ptr<TunDevice> tun, Link* link) {
  if (!CryptoReady()) return Error("wux: 加密库缺少 WireGuard 需要的算法(libsodium / OpenSSL 3 的 BLAKE2s)");
  std::unique_ptr<Device> d(new Device(std::move(c), std::move(tun), link));
  // The callback holds a plain pointer. It stays good because the device lives on the heap and its
  // destructor drops the watch.
  d->tunWatch_ = Loop::Current().Watch(d->tun_->Fd(), POLLIN, [p = d.get()](short) { p->onTun(); });
  d->log_.Debug("Interface " + d->Name() + " up, " + std::to_string(d->workers_.Threads()) + " crypto workers");
  // A peer we know where to find and keep a path to: say hello at once.
  Output out;
  const TimePoint now = Clock::now();
  for (size_t p = 0; p < d->core_.PeerCount(); ++p)
    if (d->core_.Endpoint(p).IsValid()) d->core_.Initiate(p, now, out);
  d->handle(out, now);
  d->rearm();
  return d;
}

Device::~Device() {
  // Both callbacks point at this object, so they go before the members they use.
  tunWatch_.Reset();
  timer_.Reset();
  log_.Debug("Interface " + Name() + " down");
}

void Device::Initiate(size_t p) {
  Output out;
  const TimePoint now = Clock::now();
  core_.Initiate(p, now, out);
  handle(out, now);
  rearm();
}

PeerStatus Device::Status(size_t p) const {
  const PeerStats s = core_.Stats(p);
  PeerStatus st;
  st.key = core_.PeerKey(p);
  st.endpoint = core_.Endpoint(p);
  st.rxBytes = s.rxBytes;
  st.txBytes = s.txBytes;
  if (s.lastHandshake) {
    // The core keeps steady time, which has no calendar meaning. The age of the handshake is taken
    // on that clock and subtracted from the wall clock, so 90 seconds ago is reported as the
    // present time minus 90 seconds.
    const auto ago = std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - *s.lastHandshake);
    st.lastHandshake = std::chrono::system_clock::now() - ago;
  }
  return st;
}

// Reserves the next slot and returns where its plaintext goes, or null for a packet over
// kMaxPlain. When the slots are full, the batch is sealed and sent first, which frees them. The
// caller must therefore fill the slot before it calls take() again. A length of 0 is valid and
// makes a keepalive.
uint8_t* Device::take(size_t peer, size_t len, TimePoint now, Output& out) {
  if (len > kMaxPlain) return nullptr;
  if (used_ == slots_.size()) seal(now, out);
  Slot& s = slots_[used_++];
  s.peer = peer;
  s.len = len;
  return s.msg + kTransportHeader;
}

void Device::fromTun(uint8_t* buf, size_t n, TimePoint now, Output& out) {
  uint8_t* pkt = buf;
  size_t len = n;
  VnetHdr h;
  if (tun_->Offloads()) {
    if (n < kVnetHdrLen) {
      ++counters_.malformedFromTun;
      return;
    }
    h = VnetHdr::Parse(buf);
    pkt += kVnetHdrLen;
    len -= kVnetHdrLen;
  }
  auto peer = core_.Route(Bytes(pkt, len));
  if (!peer) {
    ++counters_.noRoute;
    return;
  }
  ++counters_.tunPackets;
  // Split asks for room piece by piece, so a large segment may fill the batch and cause a seal()
  // halfway through.
  if (!Split(h, std::span<uint8_t>(pkt, len), [&](size_t sz) { return take(*peer, sz, now, out); }))
    ++counters_.malformedFromTun;
}

// Works in three steps: prepare jobs on the loop in slot order, run the ciphers, send. Workers may
// finish in a different order, but tx_ was filled in slot order and is what the link gets.
void Device::seal(TimePoint now, Output& out) {
  seals_.clear();
  tx_.clear();
  for (size_t i = 0; i < used_; ++i) {
    Slot& s = slots_[i];
    auto job = core_.PrepareSeal(s.peer, s.msg, s.len, now, out);
    if (!job) {
      // Without a job the packet is copied to the core's staging, to come back through flush in
      // handle(). An empty one is a keepalive and is not worth keeping.
      if (s.len) core_.Stage(s.peer, Bytes(s.msg + kTransportHeader, s.len));
      continue;
    }
    seals_.push_back(*job);
    tx_.push_back(TxDatagram{s.msg, job->Size(), &core_.Endpoint(s.peer)});
  }
  // The slots are free for the next batch, but their bytes are still read below, so nothing may
  // call take() before Send.
  used_ = 0;
  if (seals_.size() >= kParallelMin) {
    workers_.Run(seals_.size(), [this](size_t i) { seals_[i].Run(); });
  } else {
    for (const SealJob& j : seals_) j.Run();
  }
  if (link_ && !tx_.empty()) link_->Send(tx_);
}

// Carries out what the core asked for: handshake datagrams first, then completion callbacks, then
// keepalives and staged packets, which go through the normal sealing path. Requests raised by that
// sealing land in next and are served in the following round.
void Device::handle(Output& out, TimePoint now) {
  // Sealing what this asks for may ask for more (a handshake): a few rounds.
  for (int round = 0; round < 8; ++round) {
    if (!out.datagrams.empty()) {
      control_.clear();
      controlTo_.clear();
      for (Outgoing& o : out.datagrams) {
        // SIZE_MAX marks a cookie reply, which belongs to no peer; skipping it keeps a flood from
        // filling the log.
        if (o.peer != SIZE_MAX)
          log_.Debug("Sending handshake message (" + std::to_string(o.data.size()) + " bytes) to " + o.to.String());
        std::vector<uint8_t> b(kHeadroom + o.data.size());
        std::memcpy(b.data() + kHeadroom, o.data.data(), o.data.size());
        control_.push_back(std::move(b));
        controlTo_.push_back(o.to);
      }
      // A second pass, because pointers into controlTo_ hold only once it has stopped growing.
      tx_.clear();
      for (size_t i = 0; i < control_.size(); ++i)
        tx_.push_back(TxDatagram{control_[i].data() + kHeadroom, control_[i].size() - kHeadroom, &controlTo_[i]});
      if (link_) link_->Send(tx_);
    }
    for (size_t p : out.handshakes) {
      log_.Debug("Handshake with peer " + keyShort(core_.PeerKey(p)) + " completed");
      if (onHandshake_) onHandshake_(p);
    }
    Output next;
    for (size_t p : out.keepalives) (void)take(p, 0, now, next);
    for (size_t p : out.flush) {
      for (const auto& pkt : core_.TakeStaged(p)) {
        // A null place means the packet is too large for a slot; it is dropped.
        if (uint8_t* at = take(p, pkt.size(), now, next)) std::memcpy(at, pkt.data(), pkt.size());
      }
    }
    if (used_) seal(now, next);
    out = std::move(next);
    if (out.datagrams.empty() && out.keepalives.empty() && out.flush.empty() && out.handshakes.empty()) return;
  }
}

void Device::writeTun(std::span<const iovec> iov) {
  if (Error e = tun_->Write(iov)) {
    ++counters_.tunWriteErrors;
    // Once per run of failures: the interface may be down for a while.
    if (!writeFailing_) log_.Error("Failed to write packet to TUN device: " + e.text());
    writeFailing_ = true;
    return;
  }
  ++counters_.tunWrites;
  // Rearms the message, so a later run of failures is logged again.
  writeFailing_ = false;
}

void Device::onTun() {
  const TimePoint now = Clock::now();
  Output out;
  for (int i = 0; i < kReadsPerWake; ++i) {
    auto n = tun_->Read(readBuf_.data(), readBuf_.size());
    if (!n) {
      log_.Error("Failed to read packet from TUN device: " + n.error().text());
      // A read error ends reading from the TUN for good; a descriptor in error would otherwise
      // keep waking the loop. Packets already read are still sealed and sent below.
      tunWatch_.Reset();
      break;
    }
    if (*n == 0) break;
    fromTun(readBuf_.data(), *n, now, out);
  }
  if (used_) seal(now, out);
  handle(out, now);
  rearm();
}

// Runs in three passes: the core sorts the batch and handles handshakes at once, the transport
// messages are decrypted, perhaps in parallel, and Opened then judges each in arrival order on the
// loop. The jobs point into the batch, so its buffers must stay in place until this returns.
void Device::Receive(std::span<RxDatagram> batch) {
  const TimePoint now = Clock::now();
  Output out;
  opens_.clear();
  for (RxDatagram& d : batch) {
    auto job = core_.Receive(MutBytes(d.data, d.len), *d.from, now, out);
    if (job) opens_.push_back(Opening{std::move(*job), d.from});
  }
  if (opens_.size() >= kParallelMin) {
    workers_.Run(opens_.size(), [this](size_t i) { opens_[i].job.Run(); });
  } else {
    for (Opening& o : opens_) o.job.Run();
  }
  const AddrPort* lastAuth = nullptr;
  for (Opening& o : opens_) {
    size_t ipLen = 0;
    const Verdict v = core_.Opened(o.job, *o.from, now, out, &ipLen);
    if (v == Verdict::Drop) continue;
    // Compares pointers, not addresses, to save calls: neighbours that share one from object are
    // reported once.
    if (onAuth_ && o.from != lastAuth) {
      onAuth_(*o.from);
      lastAuth = o.from;
    }
    // An authenticated message with nothing for the TUN still counted for onAuth_ above.
    if (v != Verdict::Deliver) continue;
    if (tun_->Offloads()) {
      coalescer_.Add(o.job.Plain(), ipLen);
    } else {
      const iovec one{o.job.Plain(), ipLen};
      writeTun(std::span<const iovec>(&one, 1));
    }
  }
  opens_.clear();
  coalescer_.Flush([this](std::span<const iovec> iov) { writeTun(iov); });
  handle(out, now);
  rearm();
}

void Device::onTimer() {
  // The timer has fired, so its time is forgotten first. If the core named the same time again,
  // rearm() would otherwise take it as still armed and set no timer.
  armedAt_.reset();
  const TimePoint now = Clock::now();
  Output out;
  core_.Tick(now, out);
  handle(out, now);
  rearm();
}

void Device::rearm() {
  const auto next = core_.NextWake();
  if (!next) {
    timer_.Reset();
    armedAt_.reset();
    return;
  }
  // Most packets leave the next wake unchanged; this avoids setting the timer anew for each batch.
  if (armedAt_ == next) return;
  armedAt_ = next;
  timer_ = Loop::Current().At(*next, [this] { onTimer(); });
}

// The device's own socket.

Result<std::unique_ptr<UdpLink>> UdpLink::Listen(int port) {
  bool dual = true;
  auto fd = sys::Socket(AF_INET6, SOCK_DGRAM, 0, true);
  if (fd) {
    const int off = 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    // IPV6_V6ONLY must be off before bind for the socket to serve IPv4 as well.
    if (::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        ::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Saved first, because close() may overwrite errno.
      const int e = errno;
      ::close(*fd);
      // A port that is taken is taken for IPv4 too.
      if (e == EADDRINUSE) return SysError("bind", e);
      // Other failures turn into an error value here, which sends the code into the IPv4 branch
      // below.
      fd = Error("no IPv6");
    }
  }
  if (!fd) {
    dual = false;
    fd = sys::Socket(AF_INET, SOCK_DGRAM, 0, true);
    if (!fd) return fd.error();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int e = errno;
      ::close(*fd);
      return SysError("bind", e);
    }
  }
  // Best effort: a refused size leaves a working socket with smaller buffers.
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) (void)::setsockopt(*fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int e = errno;
    ::close(*fd);
    return SysError("getsockname", e);
  }
  // Asked back from the kernel because port 0 lets it choose one.
  const int bound = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port();
  return std::unique_ptr<UdpLink>(new UdpLink(*fd, dual, bound));
}

UdpLink::~UdpLink() {
  // The watch goes before the descriptor is closed, since the number could be reused while the
  // loop still polls it.
  watch_.Reset();
  ::close(fd_);
}

void UdpLink::Attach(Device* d) {
  dev_ = d;
  // The watch is set once and later calls only swap the device. With null the socket is still read
  // and its datagrams are discarded.
  if (!watch_) watch_ = Loop::Current().Watch(fd_, POLLIN, [this](short) { onReadable(); });
}

void UdpLink::onReadable() {
  for (int round = 0; round < kRecvRoundsPerWake; ++round) {
    auto got = io_.Recv();
    if (!got) {
      watch_.Reset();
      return;
    }
    if (got->empty()) return;
    if (dev_) dev_->Receive(*got);
  }
}

void UdpLink::Send(std::span<const TxDatagram> d) {
  // Leaves out datagrams without a usable address, such as those of a peer whose endpoint is not
  // known yet. Send errors are ignored, as UDP may lose packets anyway and the protocol retries
  // handshakes.
  valid_.clear();
  for (const TxDatagram& t : d)
    if (t.to && t.to->IsValid()) valid_.push_back(t);
  (void)io_.Send(valid_);
}

}  // namespace wux::wg
