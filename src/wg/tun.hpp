// The tunnel interface as the engine reads and writes it. One file per
// platform opens it: tun_linux.cpp (/dev/net/tun with the virtio-net
// header and segmentation offloads), tun_darwin.cpp (a utun control
// socket, packets behind a 4-byte address family). Non-blocking; the
// device reads and writes it on its loop.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"

namespace wux::wg {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual int Fd() const = 0;
  virtual const std::string& Name() const = 0;
  // Reads and writes carry a virtio-net header (offload.hpp) in front.
  virtual bool Offloads() const = 0;
  // One packet (with its header when Offloads()) into buf; 0 when none
  // waits. An error only when the interface is unusable.
  virtual Result<size_t> Read(uint8_t* buf, size_t cap) = 0;
  // One packet from the iovecs (with its header when Offloads()).
  virtual Error Write(std::span<const iovec> iov) = 0;
};

struct TunOptions {
  // "utun" lets the system choose a unit ("utunN" on both platforms),
  // "utunN" asks for exactly that one.
  std::string name = "utun";
  // Ask for the offloads where the system has them.
  bool offloads = true;
};

// The build's platform.
Result<std::unique_ptr<TunDevice>> OpenTun(const TunOptions& o);

}  // namespace wux::wg
