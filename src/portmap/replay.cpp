// The repair of a mapping left by a run that is gone: deleted where the
// router can still be asked, with the same guards as the run itself had.
#include <sys/socket.h>
#include <unistd.h>

#include "base/sys.hpp"
#include "base/text.hpp"
#include "portmap/client.hpp"
#include "portmap/upnp.hpp"

namespace wux::portmap {

namespace {

// How long one record's repair may take (UPnP: a second of discovery and
// three requests).
constexpr auto kUndoWait = std::chrono::seconds(6);

std::string argString(const journal::Record& r, const char* name) {
  auto it = r.args.find(name);
  return it != r.args.end() && it->is_string() ? it->get<std::string>() : "";
}

uint16_t argPort(const journal::Record& r, const char* name) {
  auto it = r.args.find(name);
  if (it == r.args.end() || !it->is_number_integer()) return 0;
  const int64_t v = it->get<int64_t>();
  return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

std::optional<pcp::Nonce> parseNonce(const std::string& hex) {
  pcp::Nonce n{};
  if (hex.size() != n.size() * 2) return std::nullopt;
  for (size_t i = 0; i < n.size(); ++i) {
    unsigned v = 0;
    for (char c : hex.substr(i * 2, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    n[i] = static_cast<uint8_t>(v);
  }
  return n;
}

// Whether some socket of this machine holds UDP port now (then it is not
// the gone run's any more, and neither is a NAT-PMP mapping of it).
bool portTaken(uint16_t port) {
  auto fd = sys::Socket(AF_INET, SOCK_DGRAM, 0, false);
  if (!fd) return true;
  sockaddr_storage ss{};
  const socklen_t len = AddrPort(Addr::V4(0, 0, 0, 0), port).ToSockaddr(ss);
  const bool taken = ::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0;
  ::close(*fd);
  return taken;
}

// Runs one client's Delete on the loop until it is done or ctx ends.
Error deleteWith(const Context& ctx, std::unique_ptr<Client> c) {
  bool finished = false;
  Error result;
  c->Delete([&](Error err) {
    finished = true;
    result = err;
  });
  Error err = Loop::Current().Run(ctx, [&] { return finished; });
  return finished ? result : err;
}

struct UPnPRecord {
  uint16_t port = 0, ext = 0;
  std::string desc;
  Addr client;
};

std::optional<UPnPRecord> upnpRecord(const journal::Record& r) {
  UPnPRecord u{argPort(r, "port"), argPort(r, "external_port"), argString(r, "desc"), {}};
  auto client = ParseAddr(argString(r, "client"));
  if (!u.port || !u.ext || u.desc.empty() || !client) return std::nullopt;
  u.client = client->Unmap();
  return u;
}

// UPnP deletes by external port alone: only a mapping that names the gone
// run (its description), our address and the port is deleted.
Error undoUPnP(const Context& ctx, const Route& route, const UPnPRecord& u) {
  Worker w;
  bool finished = false;
  Error result;
  const Addr local = route.Local;
  w.Run<Error>(
      [=](Call& c) -> Error {
        auto d = upnp::Find(c, local);
        if (!d) return {};  // no device here (any more): nothing to delete
        auto e = upnp::Get(c, *d, u.ext);
        if (!e) return e.error();
        if (!*e || (*e)->desc != u.desc || (*e)->client != u.client || (*e)->port != u.port) return {};
        const int rc = upnp::Remove(c, *d, u.ext);
        if (rc != 0 && rc != upnp::kNoSuchEntry) return Errorf("wux: 删除 UPnP 端口映射失败({})", rc);
        return {};
      },
      [&](Error err) {
        finished = true;
        result = err;
      });
  Error err = Loop::Current().Run(ctx, [&] { return finished; });
  w.Abort();
  return finished ? result : err;
}

}  // namespace

std::optional<Error> UndoRecord(const Context& parent, const journal::Record& r) {
  if (r.op != kRecordOp) return std::nullopt;
  const std::string proto = argString(r, "proto");
  auto gw = ParseAddr(argString(r, "gateway"));
  const uint16_t port = argPort(r, "port");
  Ask a{{}, port, Duration::zero(), nullptr, "", true, std::nullopt};
  std::optional<UPnPRecord> u;
  bool complete = gw && port;
  if (proto == Name(Protocol::PCP)) {
    a.nonce = parseNonce(argString(r, "nonce"));
    complete = complete && a.nonce;
  } else if (proto == Name(Protocol::UPnP)) {
    u = upnpRecord(r);
    complete = complete && u;
  } else if (proto != Name(Protocol::NATPMP)) {
    return Errorf("wux: 日志里有不认识的端口映射协议 {}", Quote(proto));
  }
  if (!complete) return Errorf("wux: 日志里的 {} 端口映射记录不完整", proto);
  // Another network (or none): that router is out of reach, and its
  // mapping runs out by itself.
  auto route = DefaultRoute();
  if (!route || route->Gateway != gw->Unmap()) return Error();
  a.route = *route;
  auto [ctx, cancel] = WithTimeout(parent, kUndoWait);
  Defer release(cancel);
  // A router that refuses or does not answer is not asked again later
  // either: the lease (at most two hours) ends the mapping.
  if (u) {
    (void)undoUPnP(ctx, *route, *u);
  } else if (a.nonce) {
    (void)deleteWith(ctx, NewPCPClient(a));
  } else if (!portTaken(port)) {
    (void)deleteWith(ctx, NewNATPMPClient(a));
  }
  return Error();
}

}  // namespace wux::portmap
