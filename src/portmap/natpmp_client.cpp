// NAT-PMP through libnatpmp: it opens the socket (connected to the
// gateway), builds and sends the requests and reads the answers. It reads
// a datagram without looking at its length and takes any answer as the
// answer to its pending request, so every datagram is vetted here first
// (peeked, parsed with our own codec) and a bad one is dropped before the
// library sees it. Retransmissions are ours, on the loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <natpmp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "portmap/client.hpp"

namespace wux::portmap {

namespace {

uint32_t seconds(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(s, 1, kMaxLifetime.count()));
}

class NATPMPClient final : public Client {
 public:
  explicit NATPMPClient(Ask a) : Client(std::move(a)) {
    if (a_.earlier) asked_ = !open();
  }
  ~NATPMPClient() override {
    watch_.Reset();
    timer_.Reset();
    if (open_) closenatpmp(&n_);
  }
  Protocol Proto() const override { return Protocol::NATPMP; }

  void Request(GrantFunc done) override {
    onDeleted_ = nullptr;
    onGrant_ = std::move(done);
    if (!asked_) {
      if (Error err = first()) return later(err);
    }
    // The public address first: a mapping's answer carries only the port.
    begin(natpmp::kOpAddress, 0, Retry(4, std::chrono::seconds(1)));
  }

  void Delete(DoneFunc done) override {
    onGrant_ = nullptr;
    onDeleted_ = std::move(done);
    if (!asked_) return later({});
    // Lifetime 0 and external port 0 delete the mapping (RFC 6886 section 3.4).
    begin(natpmp::kOpMapUDP, 0, Retry(3, std::chrono::milliseconds(500)));
  }

 private:
  Error first() {
    Json args = {{"gateway", a_.route.Gateway.String()},
                 {"client", a_.route.Local.String()},
                 {"port", a_.port},
                 {"key", fmt::format("portmap/natpmp/{}/{}", a_.route.Gateway.String(), a_.port)}};
    if (Error err = journal(std::move(args))) return err;
    if (Error err = open()) return err;
    asked_ = true;
    return {};
  }

  Error open() {
    const auto gw = a_.route.Gateway.As4();
    in_addr_t addr;
    std::memcpy(&addr, gw.data(), sizeof addr);
    if (int r = initnatpmp(&n_, 1, addr); r < 0) return Errorf("wux: NAT-PMP 初始化失败({})", r);
    open_ = true;
    (void)::fcntl(n_.s, F_SETFD, FD_CLOEXEC);
    watch_ = Loop::Current().Watch(n_.s, POLLIN, [this](short) { onReadable(); });
    return {};
  }

  void begin(uint8_t op, uint32_t lifetime, Retry retry) {
    op_ = op;
    lifetime_ = lifetime;
    retry_ = retry;
    retry_.Start(Clock::now());
    tick();
  }

  void send() {
    if (op_ == natpmp::kOpAddress) {
      (void)sendpublicaddressrequest(&n_);
      return;
    }
    uint16_t suggested = 0;
    if (lifetime_ > 0) suggested = last_ ? last_->External.port() : a_.port;
    (void)sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_UDP, a_.port, suggested, lifetime_);
  }

  void tick() {
    timer_.Reset();
    const TimePoint now = Clock::now();
    if (retry_.Over(now)) {
      return finish(Error(onDeleted_ ? "wux: 网关没有应答删除 NAT-PMP 端口映射的请求" : "wux: 网关没有应答 NAT-PMP 请求"));
    }
    if (retry_.SendDue(now)) send();
    timer_ = Loop::Current().At(retry_.Next(), [this] { tick(); });
  }

  void onReadable() {
    uint8_t buf[64];
    for (int i = 0; i < 16 && open_; ++i) {
      const ssize_t n = ::recv(n_.s, buf, sizeof buf, MSG_PEEK);
      if (n < 0) {
        if (errno == ECONNREFUSED && pending()) return finish(Error("wux: 网关不支持 NAT-PMP"));
        return;
      }
      auto a = natpmp::ParseAnswer(Bytes(buf, static_cast<size_t>(n)));
      if (!pending() || !a || !natpmp::Answers(op_, a_.port, *a)) {
        (void)::recv(n_.s, buf, sizeof buf, 0);  // not for the library
        continue;
      }
      natpmpresp_t resp{};
      (void)readnatpmpresponseorretry(&n_, &resp);  // takes the datagram; *a says the same
      return answered(*a);
    }
  }

  void answered(const natpmp::Answer& a) {
    if (onDeleted_) return finish({});
    if (a.ResultCode != natpmp::Success) {
      return finish(Errorf("wux: 网关拒绝了 NAT-PMP 请求(结果码 {})", a.ResultCode));
    }
    if (a.Op == natpmp::kOpAddress) {
      if (!a.Public.IsValid() || a.Public.IsUnspecified()) return finish(Error("wux: 网关的 NAT-PMP 应答里没有外部地址"));
      public_ = a.Public;
      return begin(natpmp::kOpMapUDP, seconds(a_.lifetime), Retry(4, std::chrono::seconds(1)));
    }
    if (a.Lifetime == 0 || a.ExternalPort == 0) return finish(Error("wux: 网关的 NAT-PMP 应答里没有可用的外部端口"));
    last_ = Grant{AddrPort(public_, a.ExternalPort), std::chrono::seconds(a.Lifetime)};
    finish({}, last_);
  }

  void finish(Error err, std::optional<Grant> g = std::nullopt) {
    timer_.Reset();
    deliver(err, g, "wux: NAT-PMP 请求失败");
  }

  void later(Error err) {
    timer_ = Loop::Current().After(Duration::zero(), [this, err] { finish(err); });
  }

  natpmp_t n_{};
  bool open_ = false;
  Loop::Handle watch_, timer_;
  bool asked_ = false;
  uint8_t op_ = 0;
  uint32_t lifetime_ = 0;
  Addr public_;
  std::optional<Grant> last_;
  Retry retry_{0, Duration::zero()};
};

}  // namespace

std::unique_ptr<Client> NewNATPMPClient(Ask a) { return std::make_unique<NATPMPClient>(std::move(a)); }

}  // namespace wux::portmap
