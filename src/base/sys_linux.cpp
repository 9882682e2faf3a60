// The Linux parts of the sys layer: getrandom, pipe2, SOCK_CLOEXEC, eventfd.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys.hpp"

namespace wux::sys {

Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("getrandom", errno);
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

std::string RunStateDir() { return "/run/wux"; }
std::string PersistStateDir() { return "/var/lib/wux"; }

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return SysError("readlink /proc/self/exe", errno);
  if (static_cast<size_t>(n) == buf.size()) return Error("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Error NoCoreDumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return SysError("setrlimit RLIMIT_CORE", errno);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return SysError("prctl PR_SET_DUMPABLE", errno);
  return {};
}

Result<std::array<int, 2>> Pipe(bool nonblock) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | (nonblock ? O_NONBLOCK : 0)) != 0) return SysError("pipe", errno);
  return std::array<int, 2>{fds[0], fds[1]};
}

Result<int> Socket(int family, int type, int protocol, bool nonblock) {
  int fd = ::socket(family, type | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), protocol);
  if (fd < 0) return SysError("socket", errno);
  return fd;
}

Result<int> Accept(int listenFd, bool nonblock, sockaddr_storage* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd;
  do {
    fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("accept", errno);
  if (peer) *peer = ss;
  return fd;
}

Waker::Waker() {
  rfd_ = wfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Waker::~Waker() {
  if (rfd_ >= 0) ::close(rfd_);
}

void Waker::Wake() {
  const uint64_t one = 1;
  (void)!::write(wfd_, &one, sizeof one);
}

void Waker::Drain() {
  uint64_t v;
  while (::read(rfd_, &v, sizeof v) > 0) {
  }
}

}  // namespace wux::sys
