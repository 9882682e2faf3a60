/*
 * Wraps miniupnpc's blocking calls for one UDP mapping. Find yields an IGD, whose control URL,
 * service type and LAN address the other calls then use to add, remove or look up a mapping. Each
 * function registers the device's address with its Call before the library connects there, and
 * checks for an abort between blocking steps, since an abort can only cut connections to peers it
 * knows.
 */
#include "portmap/upnp.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdlib>
#include <string_view>

namespace wux::portmap::upnp {

namespace {

constexpr const char* kDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// miniupnpc waits whole seconds for SSDP answers (less counts as one).
constexpr int kDiscoverMs = 1000;

// The host and port of an http:// URL, when the host is an IP address.
std::optional<AddrPort> httpPeer(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  auto hp = SplitHostPort(url);
  if (!hp) return std::nullopt;
  auto a = ParseAddr(hp->host);
  if (!a) return std::nullopt;
  int port = 80;
  if (hp->hasPort) {
    port = 0;
    for (char ch : hp->port) {
      // The range test runs before each multiplication, so port stays below 655360 and cannot
      // overflow: "700000" reaches 70000 after five digits and is refused at the sixth.
      if (ch < '0' || ch > '9' || port > 65535) return std::nullopt;
      port = port * 10 + (ch - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
  }
  return AddrPort(*a, static_cast<uint16_t>(port));
}

void addPeer(Call& c, const char* url) {
  if (!url) return;
  // A URL whose host is a name, not an IP address, is skipped without an error; that peer is then
  // unknown to the Call.
  if (auto p = httpPeer(url)) c.AddPeer(*p);
}

Error upnpError(const char* what, int code) {
  const char* text = strupnperror(code);
  return Errorf("wux: UPnP {} 失败({} {})", what, code, text ? text : "");
}

}  // namespace

Result<IGD> Find(Call& c, const Addr& local) {
  int err = 0;
  const std::string iface = local.String();
  UPNPDev* devs = upnpDiscoverDevice(kDeviceType, kDiscoverMs, iface.c_str(), nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
  if (!devs) return Error("wux: 没有发现 UPnP 网关设备");
  // Every device found is registered now, because UPNP_GetValidIGD below fetches their
  // descriptions from these URLs.
  for (UPNPDev* d = devs; d; d = d->pNext) addPeer(c, d->descURL);
  if (c.Aborted()) {
    freeUPNPDevlist(devs);
    return Error("wux: UPnP 已取消");
  }
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {0};
  const int r = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
  freeUPNPDevlist(devs);
  if (r == 0) return Error("wux: 没有发现 UPnP 网关设备");
  Defer freeUrls([&] { FreeUPNPUrls(&urls); });
  // Only 1 stands for a connected gateway; other nonzero results still fill urls, hence the
  // deferred free above this test.
  if (r != 1) return Error("wux: UPnP 网关设备没有连上外网");
  addPeer(c, urls.controlURL);
  // Copies into strings, because the library's URLs are freed when Find returns.
  IGD d{urls.controlURL ? urls.controlURL : "", data.first.servicetype, {}, {}};
  auto lanAddr = ParseAddr(lan);
  if (!lanAddr || !lanAddr->Unmap().Is4()) return Error("wux: UPnP 网关设备没给出本机地址");
  d.lan = lanAddr->Unmap();
  if (c.Aborted()) return Error("wux: UPnP 已取消");
  char ext[64] = {0};
  if (int e = UPNP_GetExternalIPAddress(d.control.c_str(), d.service.c_str(), ext); e != UPNPCOMMAND_SUCCESS)
    return upnpError("GetExternalIPAddress", e);
  auto extAddr = ParseAddr(ext);
  if (!extAddr || extAddr->Unmap().IsUnspecified()) return Error("wux: UPnP 网关设备没给出外部地址");
  d.external = extAddr->Unmap();
  return d;
}

int Add(Call& c, const IGD& d, uint16_t ext, uint16_t port, const std::string& desc, Duration lease) {
  // An abort comes back as a nonzero library code, so the caller sees a failure and not a mapping
  // made.
  if (c.Aborted()) return UPNPCOMMAND_UNKNOWN_ERROR;
  addPeer(c, d.control.c_str());
  const std::string e = std::to_string(ext), p = std::to_string(port), client = d.lan.String();
  const std::string secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lease).count());
  // The null remote host is the wildcard: the mapping accepts datagrams from any peer.
  return UPNP_AddPortMapping(d.control.c_str(), d.service.c_str(), e.c_str(), p.c_str(), client.c_str(), desc.c_str(),
                             "UDP", nullptr, secs.c_str());
}

int Remove(Call& c, const IGD& d, uint16_t ext) {
  if (c.Aborted()) return UPNPCOMMAND_UNKNOWN_ERROR;
  addPeer(c, d.control.c_str());
  const std::string e = std::to_string(ext);
  return UPNP_DeletePortMapping(d.control.c_str(), d.service.c_str(), e.c_str(), "UDP", nullptr);
}

Result<std::optional<Entry>> Get(Call& c, const IGD& d, uint16_t ext) {
  if (c.Aborted()) return Error("wux: UPnP 已取消");
  addPeer(c, d.control.c_str());
  const std::string e = std::to_string(ext);
  // The library is not told these sizes and relies on its documented minimums, so the buffers must
  // not shrink below them.
  char client[64] = {0}, port[16] = {0}, desc[96] = {0}, enabled[8] = {0}, lease[32] = {0};
  const int r = UPNP_GetSpecificPortMappingEntry(d.control.c_str(), d.service.c_str(), e.c_str(), "UDP", nullptr, client,
                                                 port, desc, enabled, lease);
  // A missing entry is an answer, not a failure: a successful Result holding an empty optional.
  if (r == kNoSuchEntry) return std::optional<Entry>();
  if (r != UPNPCOMMAND_SUCCESS) return upnpError("GetSpecificPortMappingEntry", r);
  Entry out;
  // An address that does not parse leaves client at its default, and a port text without leading
  // digits gives 0, so neither matches a real mapping when the caller compares.
  if (auto a = ParseAddr(client)) out.client = a->Unmap();
  out.port = static_cast<uint16_t>(std::atoi(port));
  out.desc = desc;
  return std::optional<Entry>(out);
}

}  // namespace wux::portmap::upnp
