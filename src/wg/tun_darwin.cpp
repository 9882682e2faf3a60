// The macOS TUN: a utun control socket (utun.cpp), with the real calls.
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wg/utun.hpp"

// From the system's sys/sys_domain.h and net/if_utun.h, which not every
// SDK ships (the values are the kernel's interface).
#ifndef SYSPROTO_CONTROL
#define SYSPROTO_CONTROL 2
#endif
#ifndef AF_SYS_CONTROL
#define AF_SYS_CONTROL 2
#endif
#ifndef UTUN_OPT_IFNAME
#define UTUN_OPT_IFNAME 2
#endif

namespace wux::wg {

namespace {

class DarwinCalls final : public UtunCalls {
 public:
  Result<int> ControlSocket() override {
    int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
    if (fd < 0) return SysError("socket PF_SYSTEM", errno);
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  // Turns a control's name into the number the kernel knows it by, which Connect() then needs in
  // sc_id.
  Result<uint32_t> ControlID(int fd, const std::string& name) override {
    ctl_info info{};
    // The struct starts zeroed and the last byte is never written, so the name stays terminated; a
    // longer one is cut.
    std::strncpy(info.ctl_name, name.c_str(), sizeof info.ctl_name - 1);
    if (::ioctl(fd, CTLIOCGINFO, &info) != 0) return SysError("ioctl CTLIOCGINFO", errno);
    return info.ctl_id;
  }
  Error Connect(int fd, uint32_t id, uint32_t unit) override {
    sockaddr_ctl sc{};
    sc.sc_len = sizeof sc;
    sc.sc_family = AF_SYSTEM;
    sc.ss_sysaddr = AF_SYS_CONTROL;
    sc.sc_id = id;
    // Unit 0 lets the kernel pick a free interface; any other unit gives the interface numbered
    // one less, so 6 asks for utun5.
    sc.sc_unit = unit;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sc), sizeof sc) != 0) return SysError("connect utun", errno);
    return {};
  }
  // After a connect with unit 0 this is how the caller learns which interface it got.
  Result<std::string> IfName(int fd) override {
    char name[IFNAMSIZ] = {};
    socklen_t len = sizeof name;
    if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, name, &len) != 0)
      return SysError("getsockopt UTUN_OPT_IFNAME", errno);
    return std::string(name);
  }
  Error Nonblock(int fd) override {
    // The present flags are read first so that O_NONBLOCK is added to them instead of replacing
    // them.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return SysError("fcntl O_NONBLOCK", errno);
    return {};
  }
  // Readv and Writev pass the raw result on and leave errno as the system set it; the device reads
  // it to tell EINTR and EAGAIN from real failures.
  ssize_t Readv(int fd, const iovec* iov, int n) override { return ::readv(fd, iov, n); }
  ssize_t Writev(int fd, const iovec* iov, int n) override { return ::writev(fd, iov, n); }
  void Close(int fd) override { ::close(fd); }
};

}  // namespace

Result<std::unique_ptr<TunDevice>> OpenTun(const TunOptions& o) { return OpenUtun(o, std::make_shared<DarwinCalls>()); }

}  // namespace wux::wg
