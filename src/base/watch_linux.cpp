// Linux watches: a pidfd for a process's end, inotify for a folder.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/watch.hpp"

namespace wux {

Result<ExitWatch> ExitWatch::Open(pid_t pid) {
  // pidfds are always close-on-exec.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return SysError("pidfd_open", errno);
  ExitWatch w;
  w.fd_ = fd;
  return w;
}

ExitWatch::~ExitWatch() {
  if (fd_ >= 0) ::close(fd_);
}

ExitWatch& ExitWatch::operator=(ExitWatch&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<DirWatch> DirWatch::Open(const std::string& dir) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return SysError("inotify_init1", errno);
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    int e = errno;
    ::close(fd);
    return PathError("inotify_add_watch", dir, e);
  }
  DirWatch w;
  w.fd_ = fd;
  return w;
}

DirWatch::~DirWatch() {
  if (fd_ >= 0) ::close(fd_);
}

DirWatch& DirWatch::operator=(DirWatch&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void DirWatch::Drain() {
  alignas(inotify_event) char buf[4096];
  while (::read(fd_, buf, sizeof buf) > 0) {
  }
}

}  // namespace wux
