// The macOS tunnel interface: a utun control socket, whose packets carry a
// 4-byte address family (big-endian) in front. The system calls sit behind
// UtunCalls so the sequence can be recorded in tests on any platform;
// tun_darwin.cpp makes them for real.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <memory>
#include <string>

#include "wg/tun.hpp"

namespace wux::wg {

inline constexpr const char* kUtunControl = "com.apple.net.utun_control";
// macOS's address families, as the utun header carries them.
inline constexpr uint32_t kDarwinAFInet = 2;
inline constexpr uint32_t kDarwinAFInet6 = 30;

class UtunCalls {
 public:
  virtual ~UtunCalls() = default;
  // socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL)
  virtual Result<int> ControlSocket() = 0;
  // ioctl(CTLIOCGINFO) for the control's name
  virtual Result<uint32_t> ControlID(int fd, const std::string& name) = 0;
  // connect() to sockaddr_ctl{sc_id, sc_unit}; unit 0 lets the system choose
  virtual Error Connect(int fd, uint32_t id, uint32_t unit) = 0;
  // getsockopt(SYSPROTO_CONTROL, UTUN_OPT_IFNAME)
  virtual Result<std::string> IfName(int fd) = 0;
  virtual Error Nonblock(int fd) = 0;
  virtual ssize_t Readv(int fd, const iovec* iov, int n) = 0;
  virtual ssize_t Writev(int fd, const iovec* iov, int n) = 0;
  virtual void Close(int fd) = 0;
};

// "utun" connects to unit 0 (the system picks utunN), "utunN" to unit N+1.
Result<std::unique_ptr<TunDevice>> OpenUtun(const TunOptions& o, std::shared_ptr<UtunCalls> calls);

// The family header of an IP packet (by its version), or 0 for another.
uint32_t UtunFamily(uint8_t firstByte);

}  // namespace wux::wg
