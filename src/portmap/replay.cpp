// The repair of a mapping left by a run that is gone: deleted where the
// router can still be asked, with the same guards as the run itself had.
#include <sys/socket.h>
#include <unistd.h>

#include "base/sys.hpp"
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
  if (it == r.args.end() || !it->is_number_unsigned()) return 0;
  const uint64_t v = it->get<uint64_t>();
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

// UPnP deletes by external port alone: only a mapping that names the gone
// run (its description), our address and the port is deleted.
Error undoUPnP(const Context& ctx, const Route& route, const journal::Record& r) {
  const uint16_t port = argPort(r, "port"), ext = argPort(r, "external_port");
  const std::string desc = argString(r, "desc");
  auto client = ParseAddr(argString(r, "client"));
  if (!port || !ext || desc.empty() || !client) return Error("wux: 日志里的 UPnP 端口映射记录不完整");
  struct Outcome {
    Error err;
  };
  Worker w;
  bool finished = false;
  Error result;
  const Addr local = route.Local, want = client->Unmap();
  w.Run<Outcome>(
      [=](Call& c) -> Outcome {
        auto d = upnp::Find(c, local);
        if (!d) return {};  // no device here (any more): nothing to delete
        auto e = upnp::Get(c, *d, ext);
        if (!e) return {e.error()};
        if (!*e || (*e)->desc != desc || (*e)->client != want || (*e)->port != port) return {};
        const int rc = upnp::Remove(c, *d, ext);
        if (rc != 0 && rc != upnp::kNoSuchEntry) return {Errorf("wux: 删除 UPnP 端口映射失败({})", rc)};
        return {};
      },
      [&](Outcome o) {
        finished = true;
        result = o.err;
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
  if (!gw || !port) return Error("wux: 日志里的端口映射记录不完整");
  // Another network (or none): that router is out of reach, and its
  // mapping runs out by itself.
  auto route = DefaultRoute();
  if (!route || route->Gateway != gw->Unmap()) return Error();
  auto [ctx, cancel] = WithTimeout(parent, kUndoWait);
  Defer release(cancel);
  Ask a{*route, port, Duration::zero(), nullptr, "", true, std::nullopt};
  Error err;
  if (proto == Name(Protocol::PCP)) {
    a.nonce = parseNonce(argString(r, "nonce"));
    if (!a.nonce) return Error("wux: 日志里的 PCP 端口映射记录不完整");
    err = deleteWith(ctx, NewPCPClient(a));
  } else if (proto == Name(Protocol::NATPMP)) {
    if (portTaken(port)) return Error();
    err = deleteWith(ctx, NewNATPMPClient(a));
  } else if (proto == Name(Protocol::UPnP)) {
    err = undoUPnP(ctx, *route, r);
  } else {
    return Errorf("wux: 日志里有不认识的端口映射协议 {}", proto);
  }
  // A router that does not answer cannot be repaired now or later: the
  // lease (at most two hours) ends the mapping.
  (void)err;
  return Error();
}

}  // namespace wux::portmap
