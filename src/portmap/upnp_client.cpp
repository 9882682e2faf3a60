// UPnP IGD: find the device, then AddPortMapping of our port (the same
// external port, or one picked at random when that one is taken), renewed
// by adding it again; each step on a Worker thread.
#include "base/sys.hpp"
#include "portmap/client.hpp"
#include "portmap/upnp.hpp"

namespace wux::portmap {

namespace {

class UPnPClient final : public Client {
 public:
  explicit UPnPClient(Ask a) : Client(std::move(a)) {}
  Protocol Proto() const override { return Protocol::UPnP; }

  void Request(GrantFunc done) override {
    onDeleted_ = nullptr;
    onGrant_ = std::move(done);
    if (igd_) return add(ext_ ? ext_ : a_.port, true);
    const Addr local = a_.route.Local;
    worker_.Run<Result<upnp::IGD>>([local](Call& c) { return upnp::Find(c, local); },
                                   [this](Result<upnp::IGD> d) {
                                     if (d) igd_ = *d;
                                     if (onDeleted_) return remove();
                                     if (!d) return finish(d.error());
                                     add(a_.port, true);
                                   });
  }

  void Delete(DoneFunc done) override {
    onGrant_ = nullptr;
    onDeleted_ = std::move(done);
    // A step still out is cut short; its end goes on with the delete
    // (an add may have been made).
    if (worker_.Busy()) return worker_.Cut();
    remove();
  }

 private:
  // AddPortMapping of ext, journaled first; on a conflict, once more with
  // a port picked at random.
  void add(uint16_t ext, bool mayRetry) {
    if (ext != ext_) {
      Json args = {{"gateway", a_.route.Gateway.String()},
                   {"client", igd_->lan.String()},
                   {"port", a_.port},
                   {"external_port", ext},
                   {"desc", a_.description},
                   {"key", fmt::format("portmap/upnp/{}/{}", a_.description, ext)}};
      if (Error err = journal(std::move(args))) return finish(err);
    }
    asking_ = ext;
    const upnp::IGD d = *igd_;
    const uint16_t port = a_.port;
    const std::string desc = a_.description;
    const Duration lease = std::min<Duration>(a_.lifetime, kMaxLifetime);
    worker_.Run<int>([d, ext, port, desc, lease](Call& c) { return upnp::Add(c, d, ext, port, desc, lease); },
                     [this, ext, mayRetry, lease](int r) {
                       if (r == 0) ext_ = ext;
                       if (onDeleted_) return remove();
                       if (r == 0) return finish({}, Grant{AddrPort(igd_->external, ext), lease});
                       if (r == upnp::kConflict && mayRetry && ext_ == 0) {
                         uint16_t rnd = 0;
                         if (!sys::RandomBytes(&rnd, sizeof rnd)) return add(static_cast<uint16_t>(1024 + rnd % 64512), false);
                       }
                       finish(Errorf("wux: UPnP 端口映射被拒绝({})", r));
                     });
  }

  // Deletes what was granted, or what the last add may have made.
  void remove() {
    const uint16_t ext = ext_ ? ext_ : asking_;
    if (!igd_ || !ext) return later({});
    const upnp::IGD d = *igd_;
    worker_.Run<int>([d, ext](Call& c) { return upnp::Remove(c, d, ext); },
                     [this](int r) {
                       finish(r == 0 || r == upnp::kNoSuchEntry ? Error() : Errorf("wux: 删除 UPnP 端口映射失败({})", r));
                     });
  }

  void finish(Error err, std::optional<Grant> g = std::nullopt) {
    timer_.Reset();
    deliver(err, g, "wux: UPnP 请求失败");
  }

  void later(Error err) {
    timer_ = Loop::Current().After(Duration::zero(), [this, err] { finish(err); });
  }

  Worker worker_;
  Loop::Handle timer_;
  std::optional<upnp::IGD> igd_;
  uint16_t ext_ = 0;     // the external port granted
  uint16_t asking_ = 0;  // the one last asked for
};

}  // namespace

std::unique_ptr<Client> NewUPnPClient(Ask a) { return std::make_unique<UPnPClient>(std::move(a)); }

}  // namespace wux::portmap
