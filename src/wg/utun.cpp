/*
 * Opens a utun interface and moves IP packets through it, making its system calls through a
 * UtunCalls object. OpenUtun() looks up the control's id, connects the socket to a unit, asks for
 * the resulting name and makes the socket non-blocking, in that order, then gives the descriptor
 * to a Utun, which closes it when destroyed. Packets travel behind a 4-byte address family: Read()
 * splits it off, and Write() works it out from the packet's first byte.
 */
#include "wg/utun.hpp"

#include <cerrno>
#include <charconv>
#include <vector>

namespace wux::wg {

namespace {

class Utun final : public TunDevice {
 public:
  Utun(int fd, std::string name, std::shared_ptr<UtunCalls> c) : fd_(fd), name_(std::move(name)), c_(std::move(c)) {}
  ~Utun() override { c_->Close(fd_); }
  int Fd() const override { return fd_; }
  const std::string& Name() const override { return name_; }
  bool Offloads() const override { return false; }

  Result<size_t> Read(uint8_t* buf, size_t cap) override {
    uint8_t family[4];
    iovec iov[2] = {{family, 4}, {buf, cap}};
    for (;;) {
      ssize_t n = c_->Readv(fd_, iov, 2);
      // The count includes the family, which went to its own array, so buf holds only the IP
      // packet.
      if (n >= 4) return static_cast<size_t>(n - 4);
      if (n >= 0) return size_t{0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return SysError("read " + name_, errno);
    }
  }

  Error Write(std::span<const iovec> iov) override {
    if (iov.empty() || iov[0].iov_len == 0) return {};
    const uint32_t f = UtunFamily(*static_cast<const uint8_t*>(iov[0].iov_base));
    if (f == 0) return SysError("write " + name_, EAFNOSUPPORT);
    // The family goes out with its highest byte first, whatever the machine's own order.
    uint8_t family[4] = {static_cast<uint8_t>(f >> 24), static_cast<uint8_t>(f >> 16), static_cast<uint8_t>(f >> 8),
                         static_cast<uint8_t>(f)};
    // The member vector keeps its capacity between writes. Its first entry points at a local
    // array, so it is valid only during this call.
    iov_.assign(1, iovec{family, 4});
    iov_.insert(iov_.end(), iov.begin(), iov.end());
    for (;;) {
      ssize_t n = c_->Writev(fd_, iov_.data(), static_cast<int>(iov_.size()));
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      return SysError("write " + name_, errno);
    }
  }

 private:
  int fd_;
  std::string name_;
  std::shared_ptr<UtunCalls> c_;
  std::vector<iovec> iov_;
};

}  // namespace

uint32_t UtunFamily(uint8_t firstByte) {
  // The high half of an IP packet's first byte is the version: 0x45 gives 4.
  switch (firstByte >> 4) {
    case 4: return kDarwinAFInet;
    case 6: return kDarwinAFInet6;
    default: return 0;
  }
}

Result<std::unique_ptr<TunDevice>> OpenUtun(const TunOptions& o, std::shared_ptr<UtunCalls> c) {
  uint32_t unit = 0;
  if (o.name != "utun") {
    const std::string digits = o.name.substr(4);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (o.name.rfind("utun", 0) != 0 || digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return Errorf("wux: 网卡名必须是 utun[0-9]*,给的是 \"{}\"", o.name);
    // Unit 0 means the system chooses, so numbers shift by one: utun0 is unit 1.
    unit = n + 1;
  }
  auto fd = c->ControlSocket();
  if (!fd) return fd.error();
  // No Utun owns the descriptor yet, so each failure from here on has to close it.
  auto fail = [&](Error e) -> Result<std::unique_ptr<TunDevice>> {
    c->Close(*fd);
    return e;
  };
  auto id = c->ControlID(*fd, kUtunControl);
  if (!id) return fail(id.error());
  if (Error e = c->Connect(*fd, *id, unit)) return fail(e);
  auto name = c->IfName(*fd);
  if (!name) return fail(name.error());
  if (Error e = c->Nonblock(*fd)) return fail(e);
  return std::unique_ptr<TunDevice>(new Utun(*fd, *name, std::move(c)));
}

}  // namespace wux::wg
