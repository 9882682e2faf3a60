// PCP's MAP request over a UDP socket of its own, connected to the gateway
// (so the kernel drops what comes from anywhere else), on the loop.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sys.hpp"
#include "portmap/client.hpp"

namespace wux::portmap {

namespace {

std::string hex(const pcp::Nonce& n) {
  std::string s;
  for (uint8_t b : n) s += fmt::format("{:02x}", b);
  return s;
}

// Rounds down to whole seconds, then clamps to 1..kMaxLifetime. 200 ms gives 1, not 0, because a
// MAP request with lifetime 0 deletes the mapping.
uint32_t seconds(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(s, 1, kMaxLifetime.count()));
}

class PCPClient final : public Client {
 public:
  explicit PCPClient(Ask a) : Client(std::move(a)) {
    // Takes over a mapping that was asked for earlier: only with its own nonce does the gateway
    // accept a delete. asked_ becomes true only if the socket opened, and then Delete sends a
    // request.
    if (a_.earlier && a_.nonce) {
      nonce_ = *a_.nonce;
      asked_ = !open();
    }
  }
  ~PCPClient() override {
    // The watch goes before the descriptor it watches, so the loop never polls a closed or reused
    // number.
    watch_.Reset();
    timer_.Reset();
    if (fd_ >= 0) ::close(fd_);
  }
  Protocol Proto() const override { return Protocol::PCP; }

  void Request(GrantFunc done) override {
    // tick and onReadable tell an ask from a delete by which callback is set, so setting one
    // clears the other.
    onDeleted_ = nullptr;
    onGrant_ = std::move(done);
    if (!asked_) {
      if (Error err = first()) return later(err);
    }
    pcp::MapRequest r{.Lifetime = seconds(a_.lifetime), .Client = a_.route.Local, .MapNonce = nonce_,
                      .InternalPort = a_.port, .SuggestedPort = a_.port};
    // A renewal asks for what it has (RFC 6887 section 11.2.1).
    if (last_) {
      r.SuggestedPort = last_->External.port();
      r.SuggestedAddr = last_->External.addr();
    }
    begin(r, Retry(4, std::chrono::seconds(1)));
  }

  void Delete(DoneFunc done) override {
    onGrant_ = nullptr;
    onDeleted_ = std::move(done);
    if (!asked_) return later({});
    // Lifetime 0 with the nonce of the original request deletes the mapping; the suggested port
    // and address keep their defaults.
    pcp::MapRequest r{.Lifetime = 0, .Client = a_.route.Local, .MapNonce = nonce_, .InternalPort = a_.port};
    begin(r, Retry(3, std::chrono::milliseconds(500)));
  }

 private:
  // The journal record and the socket, before the first request.
  Error first() {
    // The nonce comes first because the record carries it, and the record comes before the socket
    // so that nothing can be sent unjournaled. asked_ is set last, so after a failure here Delete
    // has nothing to send.
    if (Error err = sys::RandomBytes(nonce_.data(), nonce_.size())) return err;
    Json args = {{"gateway", a_.route.Gateway.String()},
                 {"client", a_.route.Local.String()},
                 {"port", a_.port},
                 {"nonce", hex(nonce_)},
                 {"key", "portmap/pcp/" + hex(nonce_)}};
    if (Error err = journal(std::move(args))) return err;
    if (Error err = open()) return err;
    asked_ = true;
    return {};
  }

  Error open() {
    auto fd = sys::Socket(AF_INET, SOCK_DGRAM, 0, true);
    if (!fd) return fd.error();
    fd_ = *fd;
    sockaddr_storage ss{};
    socklen_t len = AddrPort(a_.route.Local, 0).ToSockaddr(ss);
    // PCP compares the client address inside the request with the packet's source, so the socket
    // is bound to the same Local that the request names. Port 0 lets the kernel choose.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return SysError("bind", errno);
    len = AddrPort(a_.route.Gateway, kServerPort).ToSockaddr(ss);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return SysError("connect", errno);
    watch_ = Loop::Current().Watch(fd_, POLLIN, [this](short) { onReadable(); });
    return {};
  }

  void begin(const pcp::MapRequest& r, Retry retry) {
    // req_ is what onReadable matches answers against; wire_ is encoded once, so every
    // retransmission is the same bytes with the same nonce.
    req_ = r;
    wire_ = pcp::EncodeMap(r);
    retry_ = retry;
    retry_.Start(Clock::now());
    tick();
  }

  void tick() {
    timer_.Reset();
    const TimePoint now = Clock::now();
    if (retry_.Over(now)) {
      return finish(Error(onDeleted_ ? "wux: 网关没有应答删除 PCP 端口映射的请求" : "wux: 网关没有应答 PCP 请求"));
    }
    // A failed send is ignored: the next due time sends again, and retry_.Over bounds the whole
    // wait.
    if (retry_.SendDue(now)) (void)::send(fd_, wire_.data(), wire_.size(), 0);
    timer_ = Loop::Current().At(retry_.Next(), [this] { tick(); });
  }

  void onReadable() {
    // Four bytes over the largest message, so an overlong datagram shows a length above
    // kMaxMessage instead of being cut to exactly that.
    uint8_t buf[pcp::kMaxMessage + 4];
    // At most 16 datagrams a wake-up, so a flood cannot keep the loop from its timers.
    for (int i = 0; i < 16 && fd_ >= 0; ++i) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        // The gateway's "port unreachable": nothing speaks PCP there.
        if (errno == ECONNREFUSED && pending()) return finish(Error("wux: 网关不支持 PCP"));
        // Other errors end only this round of reading; the request stays open until tick gives up.
        return;
      }
      // Still needed on a connected socket: a datagram from elsewhere may have been queued between
      // bind and connect.
      if (AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&from)) != AddrPort(a_.route.Gateway, kServerPort))
        continue;
      // A late answer, say the second one to a retransmitted request, is read and dropped. finish
      // has reset req_ by then, and the match below dereferences it.
      if (!pending()) continue;
      auto resp = pcp::ParseMap(Bytes(buf, static_cast<size_t>(n)));
      if (!resp) {
        // A gateway without PCP holds no PCP mapping either.
        if (Is(resp.error(), ErrUnsupportedVersion)) return finish(onDeleted_ ? Error() : resp.error());
        continue;
      }
      if (!pcp::Answers(*req_, *resp)) continue;
      if (!onGrant_) return finish({});  // any answer to a delete ends it
      if (resp->ResultCode != pcp::Success)
        return finish(Errorf("wux: 网关拒绝了 PCP 端口映射(结果码 {})", resp->ResultCode));
      const AddrPort ext(resp->ExternalAddr, resp->ExternalPort);
      if (resp->Lifetime == 0 || ext.port() == 0 || !ext.addr().IsValid() || ext.addr().IsUnspecified())
        return finish(Error("wux: 网关的 PCP 应答里没有可用的外部地址"));
      // Stored only for a usable grant, so a refused renewal leaves the previous one as the next
      // suggestion.
      last_ = Grant{ext, std::chrono::seconds(resp->Lifetime)};
      return finish({}, last_);
    }
  }

  // Ends the request out: an ask with the grant or err, a delete with err
  // (nil: done).
  void finish(Error err, std::optional<Grant> g = std::nullopt) {
    // The timer and req_ are cleared before deliver: a callback that starts the next request sets
    // both again, and clearing afterwards would wipe them.
    timer_.Reset();
    req_.reset();
    deliver(err, g, "wux: PCP 请求失败");
  }

  // The end delivered from the loop, never from inside the caller's call.
  void later(Error err) {
    // Shares timer_ with tick, so a new request or the destructor drops an end not yet delivered.
    timer_ = Loop::Current().After(Duration::zero(), [this, err] { finish(err); });
  }

  int fd_ = -1;
  Loop::Handle watch_, timer_;
  bool asked_ = false;
  pcp::Nonce nonce_{};
  std::optional<Grant> last_;
  std::optional<pcp::MapRequest> req_;
  std::vector<uint8_t> wire_;
  Retry retry_{0, Duration::zero()};
};

}  // namespace

std::unique_ptr<Client> NewPCPClient(Ask a) { return std::make_unique<PCPClient>(std::move(a)); }

}  // namespace wux::portmap
