// The Linux TUN: /dev/net/tun without the packet-information header, with
// the virtio-net header and TCP (and, where the kernel has it, UDP)
// segmentation offloads, so the kernel hands over and takes packets of up
// to 64 KiB.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wg/tun.hpp"

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace wux::wg {

namespace {

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, std::string name, bool offloads) : fd_(fd), name_(std::move(name)), offloads_(offloads) {}
  ~LinuxTun() override { ::close(fd_); }
  int Fd() const override { return fd_; }
  const std::string& Name() const override { return name_; }
  bool Offloads() const override { return offloads_; }

  Result<size_t> Read(uint8_t* buf, size_t cap) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return SysError("read " + name_, errno);
    }
  }

  Error Write(std::span<const iovec> iov) override {
    for (;;) {
      ssize_t n = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      return SysError("write " + name_, errno);
    }
  }

 private:
  int fd_;
  std::string name_;
  bool offloads_;
};

}  // namespace

Result<std::unique_ptr<TunDevice>> OpenTun(const TunOptions& o) {
  const std::string want = o.name == "utun" ? "utun%d" : o.name;
  if (want.size() >= IFNAMSIZ) return SysError("ioctl TUNSETIFF " + want, ENAMETOOLONG);
  // An interface of that name that exists is not ours (TUNSETIFF would
  // attach to a persistent one).
  if (o.name != "utun" && ::if_nametoindex(o.name.c_str()) != 0) return SysError("ioctl TUNSETIFF " + want, EEXIST);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathError("open", "/dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (o.offloads ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, want.c_str(), want.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int e = errno;
    ::close(fd);
    return SysError("ioctl TUNSETIFF " + want, e);
  }
  if (o.offloads) {
    // The header's numbers are little-endian whatever the machine.
    int le = 1;
    (void)::ioctl(fd, TUNSETVNETLE, &le);
    // UDP segmentation since 6.2; older kernels refuse the whole set. With
    // none at all the header stays (all zero): packets just never come as
    // segments to cut.
    const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) != 0) (void)::ioctl(fd, TUNSETOFFLOAD, tcp);
  }
  return std::unique_ptr<TunDevice>(new LinuxTun(fd, ifr.ifr_name, o.offloads));
}

}  // namespace wux::wg
