// The macOS parts of process spawning: POSIX_SPAWN_CLOEXEC_DEFAULT keeps
// only the descriptors the file actions name; there is no parent-death
// signal (a watchdog process ties a child to us instead).
#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include "base/process_platform.hpp"

namespace wux::detail {

void spawnCloseFrom(posix_spawn_file_actions_t*, short* flags, int) { *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT; }

void childCloseFrom(int first, int maxFd) {
  for (int fd = first; fd < maxFd; ++fd) ::close(fd);
}

bool childDieWithParent(pid_t) { return false; }

bool platformDieWithParent() { return false; }

bool onMainThread() { return ::pthread_main_np() != 0; }

}  // namespace wux::detail
