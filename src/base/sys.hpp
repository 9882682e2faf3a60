// The system calls that differ between platforms, in one place.
//
// Everything that opens a descriptor here opens it close-on-exec, so no
// child process inherits what it was not handed on purpose. One
// implementation file per platform (sys_linux.cpp, sys_darwin.cpp) plus
// the shared POSIX part (sys_posix.cpp); CMake picks the platform file.
// Every function may be called from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wux::sys {

// Fills buf from the operating system's secure random source.
Error RandomBytes(void* buf, size_t n);

// A pipe whose two ends are close-on-exec; non-blocking when asked.
// [0] is the read end, [1] the write end.
Result<std::array<int, 2>> Pipe(bool nonblock);

// A socket opened close-on-exec (and non-blocking when asked).
Result<int> Socket(int family, int type, int protocol, bool nonblock);

// Accepts a connection on a listening socket, close-on-exec (and
// non-blocking when asked); the peer's address goes to peer when given.
Result<int> Accept(int listenFd, bool nonblock, sockaddr_storage* peer = nullptr);

Error SetNonblock(int fd, bool on);
Error SetCloexec(int fd);

// Writes all of data to a blocking descriptor, retrying after EINTR and
// short writes. (The program ignores SIGPIPE: a reader that went away
// gives EPIPE.)
Error WriteAll(int fd, std::string_view data);

// Keeps secrets out of core dumps: core size limit 0 and, where the system
// has it, the process marked non-dumpable (no ptrace by other users either).
Error NoCoreDumps();

// The platform's folder for run-time state that a reboot clears
// (/run/wux on Linux, /var/run/wux on macOS).
std::string RunStateDir();
// The folder of state that must outlive a reboot: /var/lib/wux on Linux,
// /var/db/wux on macOS (its folder for system state).
std::string PersistStateDir();

// The absolute path of the running program, for starting it again in one
// of its hidden modes.
Result<std::string> ExecutablePath();

// Creates dir and its missing parents with mode (before umask).
Error MkdirAll(const std::string& dir, mode_t mode);

// A descriptor that a thread makes readable to wake the loop that polls it
// (an eventfd on Linux, a self-pipe elsewhere).
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int Fd() const { return rfd_; }
  bool Ok() const { return rfd_ >= 0; }
  void Wake();   // any thread, async-signal-safe
  void Drain();  // the polling thread, after Fd() became readable

 private:
  int rfd_ = -1;
  int wfd_ = -1;  // == rfd_ for an eventfd
};

// The process's signal pipe: handlers installed with Catch() write the
// signal number into it, and the loop reads them from Fd().
namespace signals {
// Catches sig from now on (SA_RESTART). Returns false when the signal was
// ignored (SIG_IGN) before the first Catch of it and `overrideIgnored` is
// false: then it stays ignored.
bool Catch(int sig, bool overrideIgnored);
// Restores the disposition the signal had before the first Catch.
void Release(int sig);
// Whether the signal was ignored when the process started (or before the
// first Catch of it).
bool WasIgnored(int sig);
int Fd();  // the read end, non-blocking; -1 when it could not be made
long readPending(uint8_t* buf, size_t n);
// Reads every pending signal number; calls f for each.
template <class F>
void Drain(F&& f) {
  uint8_t buf[64];
  for (;;) {
    long n = readPending(buf, sizeof buf);
    if (n <= 0) return;
    for (long i = 0; i < n; ++i) f(static_cast<int>(buf[i]));
  }
}
}  // namespace signals

}  // namespace wux::sys
