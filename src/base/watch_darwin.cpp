// macOS watches: kqueue with EVFILT_PROC for a process's end and
// EVFILT_VNODE on the folder for new entries. A kqueue descriptor is
// readable while an event is pending, so the loop can poll it.
#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys.hpp"
#include "base/watch.hpp"

namespace wux {

namespace {

Result<int> newQueue() {
  int kq = ::kqueue();
  if (kq < 0) return SysError("kqueue", errno);
  if (Error err = sys::SetCloexec(kq)) {
    ::close(kq);
    return err;
  }
  return kq;
}

}  // namespace

Result<ExitWatch> ExitWatch::Open(pid_t pid) {
  auto kq = newQueue();
  if (!kq) return kq.error();
  struct kevent ev;
  EV_SET(&ev, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(*kq, &ev, 1, nullptr, 0, nullptr) != 0) {
    int e = errno;
    ::close(*kq);
    return SysError("kevent EVFILT_PROC", e);
  }
  ExitWatch w;
  w.fd_ = *kq;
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
  int dfd = ::open(dir.c_str(), O_EVTONLY | O_CLOEXEC);
  if (dfd < 0) return PathError("open", dir, errno);
  auto kq = newQueue();
  if (!kq) {
    ::close(dfd);
    return kq.error();
  }
  struct kevent ev;
  EV_SET(&ev, dfd, EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_WRITE, 0, nullptr);
  if (::kevent(*kq, &ev, 1, nullptr, 0, nullptr) != 0) {
    int e = errno;
    ::close(*kq);
    ::close(dfd);
    return PathError("kevent EVFILT_VNODE", dir, e);
  }
  DirWatch w;
  w.fd_ = *kq;
  w.dirFd_ = dfd;
  return w;
}

DirWatch::~DirWatch() {
  if (fd_ >= 0) ::close(fd_);
  if (dirFd_ >= 0) ::close(dirFd_);
}

DirWatch& DirWatch::operator=(DirWatch&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    if (dirFd_ >= 0) ::close(dirFd_);
    fd_ = o.fd_;
    dirFd_ = o.dirFd_;
    o.fd_ = o.dirFd_ = -1;
  }
  return *this;
}

void DirWatch::Drain() {
  struct kevent ev[8];
  const struct timespec zero{0, 0};
  while (::kevent(fd_, nullptr, 0, ev, 8, &zero) > 0) {
  }
}

}  // namespace wux
