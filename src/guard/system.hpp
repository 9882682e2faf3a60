// The platform side of the guard: one backend per platform builds the
// changes from what the system has now and makes and undoes them through a
// Runner. CMake picks the native one (native_*.cpp); both are compiled into
// the tests on Linux, so the macOS command lines are checked there.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard.hpp"
#include "tunnel/exec.hpp"

namespace wux::guard {

// A change that turned out not to be needed (the route is already there):
// not made, nothing to undo.
inline const Kind errNotMade{"wux: 已经存在,无需改动"};

class Backend {
 public:
  virtual ~Backend() = default;
  // The changes that refuse global IPv6, pins first; with a tunnel
  // interface, the changes that route it into that tunnel instead (pins
  // first, then the two halves of the address space). Empty when the
  // system has no IPv6 at all.
  virtual Result<std::vector<Change>> planIPv6(const Context& ctx, const std::vector<Addr>& keep,
                                               const std::string& tunnel = "") = 0;
  virtual Result<std::vector<Change>> planDNS(const Context& ctx, const std::string& tun, const Addr& server) = 0;
  // A change that fails part way undoes its own part.
  virtual Error apply(const Context& ctx, const Change& c) = 0;
  virtual Error undo(const Context& ctx, const Change& c) = 0;
};

// Global unicast, the range that is refused.
const Prefix& globalUnicast();  // 2000::/3
// The halves of the IPv6 space routed into a tunnel: more specific than
// any default route, which stays as it is (::/1 and 8000::/1).
const std::vector<Prefix>& ipv6Halves();
inline constexpr int kBlockMetric = 1;

struct LinuxOptions {
  std::string resolvConf = "/etc/resolv.conf";
  // What resolv.conf resolves to when systemd-resolved's stub serves it.
  std::vector<std::string> resolvedStubs = {"/run/systemd/resolve/stub-resolv.conf", "/usr/lib/systemd/resolv.conf",
                                            "/lib/systemd/resolv.conf"};
  std::string ipv6Proc = "/proc/net/if_inet6";  // absent: no IPv6 in the kernel
};

std::unique_ptr<Backend> newLinuxBackend(tunnel::Runner& r, LinuxOptions o = {});
std::unique_ptr<Backend> newDarwinBackend(tunnel::Runner& r);
Backend& nativeBackend();

// Route lookups: where a packet to an address goes now.
struct Via {
  std::string gateway;  // "" when on-link; macOS: with its %scope
  std::string dev;
};
// `ip -6 route get ADDR`: "ADDR from :: via GW dev DEV proto ..."
Via parseIPRouteGet(std::string_view text);
// `route -n get -inet6 ADDR`: "gateway: fe80::1%en0" and "interface: en0".
Via parseRouteGet6(std::string_view text);
// `networksetup -listallnetworkservices`: the enabled services.
std::vector<std::string> parseServices(std::string_view text);
// `networksetup -getdnsservers S`: the manual servers, or {"Empty"}.
std::vector<std::string> parseDNSServers(std::string_view text);

// The resolver file: replaced while joined, restored exactly (a symlink
// as the link itself, a regular file with its content and mode).
std::string resolvConfText(const Addr& server);
Result<Change> resolvConfChange(const std::string& path, const std::string& text);
Error applyResolvConf(const Change& c);
// Puts the original back while the file still shows a text of wux (a
// file written since by something else is newer, and stays).
Error undoResolvConf(const Change& c);
// Between runs that share the file: whether two records are of the same
// file; the original of `held` (another run's record) taken into mine;
// the file given to the run of `held` (its text written back, if the file
// still shows a text of wux).
bool sameResolvConf(const Change& a, const Change& b);
void adoptResolvConfOriginal(Change& mine, const Change& held);
Error handOverResolvConf(const Change& held);

}  // namespace wux::guard
