/*
 * Finds the IPv4 gateway in a netwatch snapshot, then learns our own address toward it by
 * connecting a throwaway UDP socket and reading back its local name. Both addresses are unmapped
 * to plain IPv4, so callers can compare them directly.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys.hpp"
#include "netwatch/netwatch.hpp"
#include "portmap/codec.hpp"
#include "portmap/portmap.hpp"

namespace wux::portmap {

Result<Route> DefaultRoute() {
  auto snap = netwatch::Read({});
  if (!snap) return snap.error();
  if (!snap->gateway4 || !snap->gateway4->addr.IsValid() || !snap->gateway4->addr.Unmap().Is4())
    return Error("wux: 没有 IPv4 默认网关");
  Route r{snap->gateway4->addr.Unmap(), {}, snap->gateway4->ifname};
  // Our address toward it: what the kernel picks as the source (a
  // connected UDP socket sends nothing).
  auto fd = sys::Socket(AF_INET, SOCK_DGRAM, 0, false);
  if (!fd) return fd.error();
  Defer closeFd([&] { ::close(*fd); });
  sockaddr_storage ss{};
  socklen_t len = AddrPort(r.Gateway, kServerPort).ToSockaddr(ss);
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return SysError("connect", errno);
  // getsockname reads len as the buffer's size, so it is set back from the gateway address's
  // length to the whole storage.
  len = sizeof ss;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return SysError("getsockname", errno);
  r.Local = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).addr().Unmap();
  if (!r.Local.Is4() || r.Local.IsUnspecified()) return Error("wux: 找不到通往默认网关的本机地址");
  return r;
}

}  // namespace wux::portmap
