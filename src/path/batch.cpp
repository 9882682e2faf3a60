#include <algorithm>
#include <cerrno>

#include "path/batch.hpp"

namespace wux::path {

bool TransientReadError(int e) {
  return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN || e == ENETDOWN ||
         e == ECONNRESET || e == EMSGSIZE || e == ENOBUFS || e == ENOMEM;
}

socklen_t ToSockaddrOn(const AddrPort& a, bool dualStack, sockaddr_storage& out) {
  if (!dualStack || !a.addr().Is4()) return a.ToSockaddr(out);
  const std::array<uint8_t, 4> v4 = a.addr().As4();
  std::array<uint8_t, 16> b{};
  b[10] = b[11] = 0xff;
  std::copy(v4.begin(), v4.end(), b.begin() + 12);
  return AddrPort(Addr::V6(b), a.port()).ToSockaddr(out);
}

}  // namespace wux::path
