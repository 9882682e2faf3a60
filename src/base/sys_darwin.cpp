// The macOS parts of the sys layer: arc4random, pipes and sockets made
// close-on-exec with fcntl (there is no pipe2 or SOCK_CLOEXEC), a self-pipe
// in place of an eventfd, SO_NOSIGPIPE on sockets.
#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys.hpp"

namespace wux::sys {

Error RandomBytes(void* buf, size_t n) {
  ::arc4random_buf(buf, n);
  return {};
}

std::string RunStateDir() { return "/var/run/wux"; }
std::string PersistStateDir() { return "/var/db/wux"; }

Result<std::string> ExecutablePath() {
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (::_NSGetExecutablePath(raw.data(), &size) != 0) return Error("_NSGetExecutablePath: buffer too small");
  char resolved[PATH_MAX];
  if (::realpath(raw.c_str(), resolved) == nullptr) return SysError("realpath", errno);
  return std::string(resolved);
}

Error NoCoreDumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return SysError("setrlimit RLIMIT_CORE", errno);
  return {};
}

Result<std::array<int, 2>> Pipe(bool nonblock) {
  int fds[2];
  if (::pipe(fds) != 0) return SysError("pipe", errno);
  for (int fd : fds) {
    Error err = SetCloexec(fd);
    if (!err && nonblock) err = SetNonblock(fd, true);
    if (err) {
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
  }
  return std::array<int, 2>{fds[0], fds[1]};
}

Result<int> Socket(int family, int type, int protocol, bool nonblock) {
  int fd = ::socket(family, type, protocol);
  if (fd < 0) return SysError("socket", errno);
  Error err = SetCloexec(fd);
  if (!err && nonblock) err = SetNonblock(fd, true);
  int one = 1;
  if (!err && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) err = SysError("setsockopt", errno);
  if (err) {
    ::close(fd);
    return err;
  }
  return fd;
}

Result<int> Accept(int listenFd, bool nonblock, sockaddr_storage* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd;
  do {
    fd = ::accept(listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("accept", errno);
  Error err = SetCloexec(fd);
  // Set either way: BSD sockets inherit the listener's O_NONBLOCK.
  if (!err) err = SetNonblock(fd, nonblock);
  int one = 1;
  if (!err && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) err = SysError("setsockopt", errno);
  if (err) {
    ::close(fd);
    return err;
  }
  if (peer) *peer = ss;
  return fd;
}

Waker::Waker() {
  auto p = Pipe(true);
  if (p) {
    rfd_ = (*p)[0];
    wfd_ = (*p)[1];
  }
}

Waker::~Waker() {
  if (rfd_ >= 0) ::close(rfd_);
  if (wfd_ >= 0) ::close(wfd_);
}

void Waker::Wake() {
  const uint8_t b = 1;
  (void)!::write(wfd_, &b, 1);
}

void Waker::Drain() {
  uint8_t buf[64];
  while (::read(rfd_, buf, sizeof buf) > 0) {
  }
}

}  // namespace wux::sys
