// Child processes: spawning (posix_spawn, or fork + exec for children that
// must die with us or must not dump core), the Process handle and RunToEnd.
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/process_platform.hpp"
#include "base/sys.hpp"

extern char** environ;

namespace wux {

namespace {

std::vector<std::string> childEnv(const SpawnSpec& spec) {
  auto keyOf = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  auto dropped = [&](std::string_view key) {
    for (const auto& u : spec.unsetEnv)
      if (u == key) return true;
    for (const auto& s : spec.setEnv)
      if (keyOf(s) == key) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    if (!dropped(keyOf(kv))) env.emplace_back(kv);
  }
  for (const auto& s : spec.setEnv) env.push_back(s);
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Descriptors the parent holds for the duration of a spawn; closed on
// every way out.
struct FdSet {
  std::vector<int> fds;
  ~FdSet() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
};

// The child's descriptors 0..n-1 are made from sources[i]. Every source is
// first copied above the targets (close-on-exec), so no dup2 overwrites a
// source that a later one still needs.
Result<std::vector<int>> raiseSources(const std::vector<int>& sources, FdSet& held) {
  const int floor = static_cast<int>(sources.size());
  std::vector<int> out;
  for (int fd : sources) {
    if (fd < 0) {
      out.push_back(-1);
      continue;
    }
    int r = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (r < 0) return SysError("fcntl F_DUPFD_CLOEXEC", errno);
    out.push_back(held.keep(r));
  }
  return out;
}

Result<pid_t> spawnPlain(const SpawnSpec& spec, const std::vector<int>& src, char** argv, char** envp) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] >= 0)
      posix_spawn_file_actions_adddup2(&fa, src[i], static_cast<int>(i));
    else
      posix_spawn_file_actions_addopen(&fa, static_cast<int>(i), "/dev/null", O_RDONLY, 0);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
  detail::spawnCloseFrom(&fa, &flags, static_cast<int>(src.size()));
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.path.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::Sys(fmt::format("fork/exec {}: {}", spec.path, std::strerror(rc)), rc);
  return pid;
}

// fork + exec, for what posix_spawn cannot do (parent-death signal, core
// limit). Between fork and exec the child makes async-signal-safe calls
// only; an exec failure comes back through a close-on-exec pipe.
Result<pid_t> spawnForked(const SpawnSpec& spec, const std::vector<int>& src, char** argv, char** envp,
                          FdSet& held) {
  auto errPipe = sys::Pipe(false);
  if (!errPipe) return errPipe.error();
  const int errR = held.keep((*errPipe)[0]);
  const int n = static_cast<int>(src.size());
  int errW = ::fcntl((*errPipe)[1], F_DUPFD_CLOEXEC, n + 1);
  ::close((*errPipe)[1]);
  if (errW < 0) return SysError("fcntl F_DUPFD_CLOEXEC", errno);
  held.keep(errW);
  struct rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  const int maxFd = nofile.rlim_cur == RLIM_INFINITY || nofile.rlim_cur > 1 << 20 ? 1 << 20
                                                                                   : static_cast<int>(nofile.rlim_cur);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return SysError("fork", errno);
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    int e = 0;
    if (spec.dieWithParent && !detail::childDieWithParent(parent)) ::_exit(127);
    ::setpgid(0, 0);
    for (int i = 0; i < n && !e; ++i) {
      int fd = src[i] >= 0 ? ::dup2(src[i], i) : ::open("/dev/null", O_RDONLY);
      if (fd < 0 || (src[i] < 0 && fd != i && ::dup2(fd, i) < 0)) e = errno;
    }
    int errFd = errW;
    if (!e && errW != n && ::dup2(errW, n) < 0) e = errno;
    if (!e) errFd = n;
    if (!e && ::fcntl(n, F_SETFD, FD_CLOEXEC) != 0) e = errno;
    if (!e) detail::childCloseFrom(n + 1, maxFd);
    if (!e && spec.noCoreDump) {
      struct rlimit zero{0, 0};
      if (::setrlimit(RLIMIT_CORE, &zero) != 0) e = errno;
    }
    if (!e) {
      ::execve(spec.path.c_str(), argv, envp);
      e = errno;
    }
    (void)!::write(errFd, &e, sizeof e);
    ::_exit(127);
  }
  ::close(errW);
  held.fds.back() = -1;
  int childErr = 0;
  ssize_t r;
  do {
    r = ::read(errR, &childErr, sizeof childErr);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return pid;  // the exec closed the pipe
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (r != sizeof childErr) childErr = ECHILD;  // ended before exec (the parent went away)
  return Error::Sys(fmt::format("fork/exec {}: {}", spec.path, std::strerror(childErr)), childErr);
}

// Writes without letting a reader that went away raise SIGPIPE: the signal
// is blocked for this thread around the write and taken back if it came.
ssize_t writeNoSigpipe(int fd, const void* data, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, data, n);
  const int e = errno;
  if (w < 0 && e == EPIPE) {
    sigset_t pending;
    sigemptyset(&pending);
    int sig;
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) ::sigwait(&pipeSet, &sig);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return w;
}

}  // namespace

bool CanDieWithParent() { return detail::platformDieWithParent(); }

struct Process::State {
  pid_t pid = -1;
  int out = -1;
  int in = -1;
  bool exited = false;
  int status = 0;
  Loop::Handle onExit;
};

Result<Process> Process::Start(const SpawnSpec& spec) {
  if (spec.dieWithParent && !CanDieWithParent())
    return Error("wux: 这个系统不能让子进程随父进程结束");
  // The parent-death signal follows the thread that forks: a thread that
  // ends earlier than the process would take the child along.
  if (spec.dieWithParent && !detail::onMainThread())
    return Error("wux: 随父进程结束的子进程只能从主线程启动");
  FdSet held;
  auto outPipe = sys::Pipe(false);
  if (!outPipe) return outPipe.error();
  const int outR = (*outPipe)[0];
  const int outW = held.keep((*outPipe)[1]);
  int inR = -1, inW = -1;
  if (spec.pipeInput) {
    auto p = sys::Pipe(false);
    if (!p) {
      ::close(outR);
      return p.error();
    }
    inR = held.keep((*p)[0]);
    inW = (*p)[1];
  }
  auto closeParentEnds = [&] {
    ::close(outR);
    if (inW >= 0) ::close(inW);
  };
  std::vector<int> sources{inR, outW, outW};
  sources.insert(sources.end(), spec.passFds.begin(), spec.passFds.end());
  auto src = raiseSources(sources, held);
  if (!src) {
    closeParentEnds();
    return src.error();
  }
  std::vector<std::string> argvS{spec.path};
  argvS.insert(argvS.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> envS = childEnv(spec);
  auto argv = cStrings(argvS);
  auto envp = cStrings(envS);
  auto pid = spec.dieWithParent || spec.noCoreDump ? spawnForked(spec, *src, argv.data(), envp.data(), held)
                                                   : spawnPlain(spec, *src, argv.data(), envp.data());
  if (!pid) {
    closeParentEnds();
    return pid.error();
  }
  Process p;
  p.s_ = std::make_unique<State>();
  State* st = p.s_.get();
  st->pid = *pid;
  st->out = outR;
  st->in = inW;
  (void)sys::SetNonblock(outR, true);
  if (inW >= 0) (void)sys::SetNonblock(inW, true);
  st->onExit = Loop::Current().OnChildExit(*pid, [st](int status) {
    st->exited = true;
    st->status = status;
  });
  return p;
}

Process::Process() = default;
Process::Process(Process&& o) noexcept = default;

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    new (this) Process(std::move(o));
  }
  return *this;
}

Process::~Process() {
  if (!s_) return;
  Kill();
  CloseIn();
  if (s_->out >= 0) ::close(s_->out);
}

pid_t Process::Pid() const { return s_ ? s_->pid : -1; }
int Process::OutFd() const { return s_ ? s_->out : -1; }
int Process::InFd() const { return s_ ? s_->in : -1; }
bool Process::Exited() const { return !s_ || s_->exited; }
int Process::Status() const { return s_ ? s_->status : 0; }

void Process::CloseIn() {
  if (s_ && s_->in >= 0) {
    ::close(s_->in);
    s_->in = -1;
  }
}

bool Process::ReadOut(std::string& out) {
  if (!s_ || s_->out < 0) return false;
  char chunk[4096];
  for (;;) {
    ssize_t r = ::read(s_->out, chunk, sizeof chunk);
    if (r > 0) {
      out.append(chunk, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void Process::Signal(int sig) {
  if (s_ && !s_->exited && s_->pid > 0) ::kill(-s_->pid, sig);
}

Result<bool> Process::Wait(const Context& ctx, std::optional<TimePoint> until) {
  if (Exited()) return true;
  Loop& loop = Loop::Current();
  bool timedOut = false;
  Loop::Handle t;
  if (until) t = loop.At(*until, [&] { timedOut = true; });
  if (Error err = loop.Run(ctx, [&] { return s_->exited || timedOut; })) return err;
  return s_->exited;
}

void Process::Kill() {
  if (!s_ || s_->exited || s_->pid <= 0) return;
  ::kill(-s_->pid, SIGKILL);
  ::kill(s_->pid, SIGKILL);
  s_->onExit.Reset();
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(s_->pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  s_->exited = true;
  s_->status = r == s_->pid ? st : 0;
}

Result<Finished> RunToEnd(const Context& ctx, SpawnSpec spec, std::string_view input, Duration limit) {
  if (!input.empty()) spec.pipeInput = true;
  auto p = Process::Start(spec);
  if (!p) return p.error();
  auto [rctx, cancel] = WithTimeout(ctx, limit);
  Defer release(cancel);
  Loop& loop = Loop::Current();
  Finished f;
  bool outOpen = true;
  size_t written = 0;
  Loop::Handle reader, writer;
  reader = loop.Watch(p->OutFd(), POLLIN, [&](short) {
    if (!p->ReadOut(f.output)) {
      outOpen = false;
      reader.Reset();
    }
  });
  if (p->InFd() >= 0 && input.empty()) p->CloseIn();
  if (p->InFd() >= 0) {
    writer = loop.Watch(p->InFd(), POLLOUT, [&](short) {
      ssize_t w = writeNoSigpipe(p->InFd(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A reader that went away takes no more input.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        writer.Reset();
        p->CloseIn();
      }
    });
  }
  Error err = loop.Run(rctx, [&] { return p->Exited() && !outOpen; });
  reader.Reset();
  writer.Reset();
  if (err) {
    p->Kill();
    (void)p->ReadOut(f.output);
    f.ownLimit = !ctx.Done();
    f.stopped = f.ownLimit ? err : ctx.Err();
  }
  f.status = p->Status();
  return f;
}

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGHUP: return "HUP";
    case SIGINT: return "INT";
    case SIGQUIT: return "QUIT";
    case SIGILL: return "ILL";
    case SIGTRAP: return "TRAP";
    case SIGABRT: return "ABRT";
    case SIGBUS: return "BUS";
    case SIGFPE: return "FPE";
    case SIGUSR1: return "USR1";
    case SIGSEGV: return "SEGV";
    case SIGUSR2: return "USR2";
    case SIGPIPE: return "PIPE";
    case SIGALRM: return "ALRM";
    case SIGXCPU: return "XCPU";
    case SIGXFSZ: return "XFSZ";
    case SIGSYS: return "SYS";
  }
  return nullptr;
}

}  // namespace

Error ExitError(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    return Error(fmt::format("signal: {}", name ? std::string(name) : std::to_string(sig)));
  }
  return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
}

}  // namespace wux
