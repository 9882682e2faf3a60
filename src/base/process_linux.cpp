// The Linux parts of process spawning: posix_spawn's closefrom action,
// close_range, and the parent-death signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/process_platform.hpp"

namespace wux::detail {

void spawnCloseFrom(posix_spawn_file_actions_t* fa, short*, int first) {
  posix_spawn_file_actions_addclosefrom_np(fa, first);
}

void childCloseFrom(int first, int maxFd) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd < maxFd; ++fd) ::close(fd);
}

bool childDieWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return false;
  // The parent may have ended before the signal was armed.
  return ::getppid() == parent;
}

bool platformDieWithParent() { return true; }

bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace wux::detail
