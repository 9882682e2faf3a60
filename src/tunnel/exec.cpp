// The system command runner, permission detection and the run-once wrapper.
#include "tunnel/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/context.hpp"
#include "base/text.hpp"

extern char** environ;

namespace wux::tunnel {

namespace {

std::vector<std::string> childEnv(const SpawnSpec& spec) {
  std::vector<std::string> env;
  auto keyOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  auto dropped = [&](const std::string& key) {
    for (const auto& u : spec.unsetEnv)
      if (u == key) return true;
    for (const auto& s : spec.setEnv)
      if (keyOf(s) == key) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!dropped(keyOf(kv))) env.push_back(kv);
  }
  for (const auto& s : spec.setEnv) env.push_back(s);
  return env;
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  auto usable = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (usable(name)) return name;
    return Errorf("exec: {}: executable file not found", Quote(name));
  }
  const char* path = std::getenv("PATH");
  if (!name.empty() && path) {
    // Only absolute entries: a tool run with root rights is never taken
    // from the working folder.
    for (const std::string& dir : Split(path, ':')) {
      if (dir.empty() || dir[0] != '/') continue;
      std::string full = dir + "/" + name;
      if (usable(full)) return full;
    }
  }
  return Errorf("exec: {}: executable file not found in $PATH", Quote(name));
}

Result<Child> Child::Start(const SpawnSpec& spec) {
  int out[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return SysError("pipe", errno);
  if (spec.pipeInput && pipe2(in, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return SysError("pipe", e);
  }
  // dup2 onto the same number keeps close-on-exec set, so move a TUN
  // descriptor that already is 3 out of the way first.
  int fd3 = spec.fd3, moved = -1;
  if (fd3 == 3) fd3 = moved = fcntl(3, F_DUPFD_CLOEXEC, 10);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.pipeInput)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group, so that a kill reaches whatever it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argvS{spec.path};
  argvS.insert(argvS.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = childEnv(spec);
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (moved >= 0) close(moved);
  close(out[1]);
  if (spec.pipeInput) close(in[0]);
  if (rc != 0) {
    close(out[0]);
    if (spec.pipeInput) close(in[1]);
    return Error::Sys(fmt::format("fork/exec {}: {}", spec.path, std::strerror(rc)), rc);
  }
  Child c;
  c.pid_ = pid;
  c.outFd_ = out[0];
  c.inFd_ = spec.pipeInput ? in[1] : -1;
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), outFd_(o.outFd_), inFd_(o.inFd_), reaped_(o.reaped_), status_(o.status_) {
  o.pid_ = -1;
  o.outFd_ = o.inFd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(SIGKILL);
    wait();
  }
  closeIn();
  if (outFd_ >= 0) close(outFd_);
}

void Child::closeIn() {
  if (inFd_ >= 0) close(inFd_);
  inFd_ = -1;
}

bool Child::exited(int* status) {
  if (!reaped_ && pid_ > 0) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
    }
  }
  if (reaped_ && status) *status = status_;
  return reaped_;
}

int Child::wait() {
  while (!reaped_ && pid_ > 0) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, 0);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
    } else if (r < 0 && errno != EINTR) {
      reaped_ = true;  // ECHILD: someone else reaped it
    }
  }
  return status_;
}

void Child::kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

Error exitError(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : sigabbrev_np(sig);
    if (sig == SIGTERM) name = "terminated";
    return Error(fmt::format("signal: {}", name ? name : std::to_string(sig)));
  }
  return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
}

Output ExecRunner::runInput(const std::string& input, const std::string& name,
                            const std::vector<std::string>& args) {
  auto path = lookPath(name);
  if (!path)
    return {"", Errorf("找不到命令 {}(请确认系统自带工具在 PATH 里): {}", name, W(path.error()))};
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit_);
  Defer release(cancel);
  auto child = Child::Start({*path, args, {}, {}, -1, !input.empty()});
  if (!child) return {"", cmdError(name, args, "", child.error())};

  std::string buf;
  size_t written = 0;
  if (child->inFd() >= 0) fcntl(child->inFd(), F_SETFL, O_NONBLOCK);
  bool timedOut = false;
  while (true) {
    Duration left = ctx.RemainingOr(std::chrono::hours(1));
    if (left <= Duration::zero()) {
      timedOut = true;
      break;
    }
    std::array<pollfd, 2> fds{pollfd{child->outFd(), POLLIN, 0}, pollfd{child->inFd(), POLLOUT, 0}};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    int n = poll(fds.data(), child->inFd() >= 0 ? 2 : 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (child->inFd() >= 0 && fds[1].revents) {
      ssize_t w = write(child->inFd(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN) written = input.size();
      if (written >= input.size()) child->closeIn();
    }
    if (fds[0].revents) {
      char chunk[4096];
      ssize_t r = read(child->outFd(), chunk, sizeof chunk);
      if (r > 0) {
        buf.append(chunk, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        break;  // every writer closed: the child has ended (or closed its output)
      }
    }
  }
  // The output may close before the child ends; the deadline still holds.
  while (!timedOut && !child->exited()) timedOut = ctx.Wait(std::chrono::milliseconds(2));
  if (timedOut) child->kill(SIGKILL);
  int status = child->wait();
  std::string out(TrimSpace(buf));
  if (!timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {out, {}};
  if (timedOut) return {out, Errorf("{} 执行超时: {}", name, W(DeadlineExceeded))};
  return {out, cmdError(name, args, out, exitError(status))};
}

Runner& defaultRunner() {
  static ExecRunner r;
  return r;
}

Error cmdError(const std::string& name, const std::vector<std::string>& args,
               const std::string& out, const Error& cause) {
  std::string line = name;
  for (const auto& a : args) line += " " + a;
  std::string text = out.empty() ? fmt::format("{}: {}", line, cause)
                                 : fmt::format("{}: {}: {}", line, cause, out);
  return Error::Wrapped(std::move(text), {cause});
}

bool isPermission(const Error& e) {
  if (!e) return false;
  std::vector<const Error*> todo{&e};
  while (!todo.empty()) {
    const Error* x = todo.back();
    todo.pop_back();
    if (x->sysErrno() == EPERM || x->sysErrno() == EACCES) return true;
    for (const Error& c : x->causes()) todo.push_back(&c);
  }
  static const char* hints[] = {"operation not permitted", "permission denied", "not permitted",
                                "must be root", "are you root", "requires root",
                                "root privileges", "you need to be root", "not owner",
                                "access denied"};
  std::string lower = ToLower(e.text());
  for (const char* h : hints)
    if (lower.find(h) != std::string::npos) return true;
  return false;
}

Error wrapOp(const std::string& op, const Error& e) {
  if (!e) return {};
  if (isPermission(e)) return Errorf("wux: 无法{}({}): {}", op, W(ErrNeedRoot), W(e));
  return Errorf("wux: 无法{}: {}", op, W(e));
}

bool fileExists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

RestoreFunc onceRestore(RestoreFunc f) {
  struct State {
    std::mutex mu;
    bool done = false;
    Error result;
    RestoreFunc f;
  };
  auto st = std::make_shared<State>();
  st->f = std::move(f);
  return [st]() -> Error {
    std::lock_guard lock(st->mu);
    if (!st->done) {
      st->done = true;
      st->result = st->f();
      st->f = nullptr;
    }
    return st->result;
  };
}

}  // namespace wux::tunnel
