// Descriptors that become readable when something outside the program
// happens: a process ends, an entry appears in a folder. The loop watches
// them like any other descriptor (Loop::Watch with POLLIN). One
// implementation file per platform (watch_linux.cpp: pidfd and inotify;
// watch_darwin.cpp: kqueue).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace wux {

// Readable once process pid (any process we may see, not only a child)
// has ended. Not a substitute for reaping a child.
class ExitWatch {
 public:
  static Result<ExitWatch> Open(pid_t pid);
  ExitWatch() = default;
  ~ExitWatch();
  ExitWatch(ExitWatch&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ExitWatch& operator=(ExitWatch&& o) noexcept;
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Readable after an entry was created in (or moved into) a folder; Drain()
// makes it quiet again. The caller looks at the folder itself.
class DirWatch {
 public:
  static Result<DirWatch> Open(const std::string& dir);
  DirWatch() = default;
  ~DirWatch();
  DirWatch(DirWatch&& o) noexcept : fd_(o.fd_), dirFd_(o.dirFd_) { o.fd_ = o.dirFd_ = -1; }
  DirWatch& operator=(DirWatch&& o) noexcept;
  int Fd() const { return fd_; }
  void Drain();

 private:
  int fd_ = -1;
  int dirFd_ = -1;  // the folder itself, where the platform watches through one
};

}  // namespace wux
