// The parts of the sys layer that every POSIX system shares.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/sys.hpp"

namespace wux::sys {

Error SetNonblock(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return SysError("fcntl F_GETFL", errno);
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, fl) != 0) return SysError("fcntl F_SETFL", errno);
  return {};
}

Error SetCloexec(int fd) {
  int fl = ::fcntl(fd, F_GETFD);
  if (fl < 0 || ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC) != 0) return SysError("fcntl F_SETFD", errno);
  return {};
}

Error WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return SysError("write", errno);
    if (w == 0) return SysError("write", EIO);
    off += static_cast<size_t>(w);
  }
  return {};
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

namespace signals {
namespace {

constexpr int kMaxSignal = 64;

std::atomic<int> pipeWrite{-1};
int pipeRead = -1;
std::mutex mu;
struct Saved {
  bool caught = false;
  bool known = false;  // `old` holds the disposition before the first Catch
  struct sigaction old {};
};
Saved saved[kMaxSignal];

void onSignal(int sig) {
  const int saveErrno = errno;
  const int fd = pipeWrite.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const uint8_t b = static_cast<uint8_t>(sig);
    // A full pipe already holds enough wake-ups; dropping this one is fine.
    (void)!::write(fd, &b, 1);
  }
  errno = saveErrno;
}

bool ensurePipe() {
  if (pipeRead >= 0) return true;
  auto p = Pipe(true);
  if (!p) return false;
  pipeRead = (*p)[0];
  pipeWrite.store((*p)[1]);
  return true;
}

void remember(int sig) {
  if (saved[sig].known) return;
  ::sigaction(sig, nullptr, &saved[sig].old);
  saved[sig].known = true;
}

}  // namespace

bool Catch(int sig, bool overrideIgnored) {
  if (sig <= 0 || sig >= kMaxSignal) return false;
  std::lock_guard lk(mu);
  if (!ensurePipe()) return false;
  remember(sig);
  if (saved[sig].caught) return true;
  if (saved[sig].old.sa_handler == SIG_IGN && !overrideIgnored) return false;
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | (sig == SIGCHLD ? SA_NOCLDSTOP : 0);
  if (::sigaction(sig, &sa, nullptr) != 0) return false;
  // A signal blocked by an earlier owner would never reach the handler.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  saved[sig].caught = true;
  return true;
}

void Release(int sig) {
  if (sig <= 0 || sig >= kMaxSignal) return;
  std::lock_guard lk(mu);
  if (!saved[sig].caught) return;
  ::sigaction(sig, &saved[sig].old, nullptr);
  saved[sig].caught = false;
}

bool WasIgnored(int sig) {
  if (sig <= 0 || sig >= kMaxSignal) return false;
  std::lock_guard lk(mu);
  remember(sig);
  return saved[sig].old.sa_handler == SIG_IGN;
}

int Fd() {
  std::lock_guard lk(mu);
  ensurePipe();
  return pipeRead;
}

long readPending(uint8_t* buf, size_t n) {
  if (pipeRead < 0) return 0;
  for (;;) {
    ssize_t r = ::read(pipeRead, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? 0 : static_cast<long>(r);
  }
}

}  // namespace signals

}  // namespace wux::sys
