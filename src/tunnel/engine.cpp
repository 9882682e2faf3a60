// wireguard-go as a child process: start, log copying, reported name,
// control socket, stop. Every wait is on the loop.
#include "tunnel/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/loop.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/watch.hpp"

namespace wux::tunnel {

namespace {

Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return PathError("socket", path, ENAMETOOLONG);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

// A control connection being made: connected, or in progress (EINPROGRESS
// / EAGAIN), or refused with errno.
Result<int> dialControl(const std::string& path, bool* inProgress) {
  auto sa = unixAddr(path);
  if (!sa) return sa.error();
  auto fd = sys::Socket(AF_UNIX, SOCK_STREAM, 0, true);
  if (!fd) return fd.error();
  *inProgress = false;
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0) {
    if (errno == EINPROGRESS || errno == EAGAIN) {
      *inProgress = true;
      return *fd;
    }
    int e = errno;
    ::close(*fd);
    return PathError("dial", path, e);
  }
  return *fd;
}

// Makes the listening control socket at path (the folder first). Whatever
// is there already is not ours (our own leftovers are known through the
// journal and were repaired before): a socket someone answers on is
// another device's, and anything else is left for its owner too.
Result<int> listenControl(const std::string& dir, const std::string& path) {
  if (Error err = sys::MkdirAll(dir, 0755)) return err;
  bool pending = false;
  if (auto probe = dialControl(path, &pending)) {
    ::close(*probe);
    return Errorf("wux: WireGuard 控制 socket {} 已被另一个设备占用", path);
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0)
    return Errorf("wux: WireGuard 控制 socket {} 已经存在,但不是 wux 留下的(请确认没有别的 WireGuard 在用它,再删掉它)",
                  path);
  auto sa = unixAddr(path);
  if (!sa) return sa.error();
  auto fd = sys::Socket(AF_UNIX, SOCK_STREAM, 0, false);
  if (!fd) return fd.error();
  // Root only: the socket hands out the private key. Nobody can connect
  // before listen(), so the mode is set in between.
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(*fd, 16) != 0) {
    int e = errno;
    ::close(*fd);
    return PathError("listen", path, e);
  }
  return *fd;
}

// The errno line of an answer ("errno=0" is success); -EPROTO when it has
// none or it is not a number.
long answerErrno(const std::string& answer) {
  for (const std::string& line : Split(answer, '\n'))
    if (HasPrefix(line, "errno=")) return parseInt(line.substr(6)).value_or(-EPROTO);
  return -EPROTO;
}

}  // namespace

Error removeStaleSocket(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : PathError("stat", path, errno);
  if (!S_ISSOCK(st.st_mode)) return Errorf("wux: {} 不是 socket,不动它", path);
  bool pending = false;
  auto fd = dialControl(path, &pending);
  if (fd) {
    ::close(*fd);
    return {};  // a device answers there: not a leftover (any more)
  }
  if (SysErrnoOf(fd.error()) != ECONNREFUSED) return fd.error();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

std::string socketPath(const std::string& dir, const std::string& name) { return dir + "/" + name + ".sock"; }

std::string rewriteLogLine(const std::string& line, const std::string& prefix) {
  static const std::regex re(R"(^(ERROR|DEBUG): \([^)]*\) (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return line;
  return m[1].str() + ": " + prefix + m[2].str();
}

Result<std::unique_ptr<Engine>> Engine::Start(EngineSpec spec) {
  auto path = lookPath(spec.program);
  if (!path)
    return Errorf("wux: 找不到 WireGuard 引擎 {}(请安装 wireguard-go 并确认它在 PATH 里): {}", kEngine,
                  W(path.error()));
  std::unique_ptr<Engine> e(new Engine());
  e->spec_ = spec;
  e->name_ = spec.name;
  std::vector<std::string> env{"WG_PROCESS_FOREGROUND=1",
                               std::string("LOG_LEVEL=") + (spec.log.level >= 2 ? "debug" : "error")};
  std::vector<int> fds;
  auto pass = [&](int fd, const char* key) {
    fds.push_back(fd);
    env.push_back(fmt::format("{}={}", key, 2 + fds.size()));
  };
  if (spec.tunFd >= 0) pass(spec.tunFd, "WG_TUN_FD");
  int uapi = -1;
  if (spec.ownControl) {
    if (Error err = e->recordSocket(socketPath(spec.controlDir, spec.name))) return err;
    auto l = listenControl(spec.controlDir, socketPath(spec.controlDir, spec.name));
    if (!l) {
      markDone(spec.journal, e->sockRecord_);  // nothing was made
      e->sockRecord_ = 0;
      return l.error();
    }
    uapi = *l;
    struct stat st{};
    if (::lstat(socketPath(spec.controlDir, spec.name).c_str(), &st) == 0) {
      e->sockDev_ = st.st_dev;
      e->sockIno_ = st.st_ino;
    }
    pass(uapi, "WG_UAPI_FD");
  }
  // We keep a copy of the listening socket while the engine runs: a
  // request made while it is dying then waits for its end (and reports
  // it) instead of failing with a reset connection.
  e->uapiFd_ = uapi;
  if (spec.reportsName) {
    char tmpl[] = "/tmp/wux-engine-XXXXXX";
    if (!::mkdtemp(tmpl)) return PathError("mkdtemp", tmpl, errno);
    e->nameDir_ = tmpl;
    const std::string fifo = e->nameDir_ + "/name";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return PathError("mkfifo", fifo, errno);
    e->nameFd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (e->nameFd_ < 0) return PathError("open", fifo, errno);
    e->nameKeep_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (e->nameKeep_ < 0) return PathError("open", fifo, errno);
    env.push_back("WG_TUN_NAME_FILE=" + fifo);
  }
  SpawnSpec ss{*path, {"-f", spec.name}, env, {"WG_TUN_FD", "WG_UAPI_FD", "WG_TUN_NAME_FILE"}, fds};
  ss.noCoreDump = true;  // it holds the private key
  ss.dieWithParent = spec.dieWithParent;
  if (!spec.dieWithParent && !spec.watchdog.empty()) {
    std::vector<std::string> args(spec.watchdog.begin() + 1, spec.watchdog.end());
    args.insert(args.end(), {std::to_string(::getpid()), std::to_string(fds.size()), "--", *path});
    args.insert(args.end(), ss.args.begin(), ss.args.end());
    ss.path = spec.watchdog[0];
    ss.args = std::move(args);
  }
  auto proc = Process::Start(ss);
  if (!proc) return Errorf("wux: 无法启动 {}: {}", kEngine, W(proc.error()));
  e->proc_ = std::move(*proc);
  e->logWatch_ = Loop::Current().Watch(e->proc_.OutFd(), POLLIN, [p = e.get()](short) { p->onOutput(); });
  return e;
}

Engine::~Engine() {
  Stop(Context::Background());
  if (nameFd_ >= 0) ::close(nameFd_);
  if (nameKeep_ >= 0) ::close(nameKeep_);
}

void Engine::onOutput() {
  if (!proc_.ReadOut(partial_)) logWatch_.Reset();
  size_t nl;
  while ((nl = partial_.find('\n')) != std::string::npos) {
    emit(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
  if (!logWatch_ && !partial_.empty()) {
    emit(partial_);
    partial_.clear();
  }
}

void Engine::emit(const std::string& line) {
  (void)sys::WriteAll(STDOUT_FILENO, rewriteLogLine(line, spec_.log.prefix) + "\n");
  last_.push_back(line);
  if (last_.size() > 8) last_.pop_front();
}

Error Engine::diedError() {
  if (logWatch_) onOutput();  // the rest of what it printed
  std::string out;
  for (const auto& l : last_) out += (out.empty() ? "" : "\n") + l;
  Error status = ExitError(proc_.Status());
  return out.empty() ? Errorf("{} 意外退出: {}", kEngine, status) : Errorf("{} 意外退出: {}: {}", kEngine, status, out);
}

Error Engine::waitUntil(const Context& ctx, TimePoint until, const std::function<bool()>& done,
                        const Error& errTimeout) {
  Loop& loop = Loop::Current();
  bool timedOut = false;
  Loop::Handle t = loop.At(until, [&] { timedOut = true; });
  if (Error err = loop.Run(ctx, [&] { return done() || proc_.Exited() || timedOut; })) return err;
  if (done()) return {};
  if (proc_.Exited()) return diedError();
  return errTimeout;
}

Result<std::string> Engine::WaitName(const Context& ctx) {
  std::string got;
  bool eof = false;
  auto complete = [&] { return got.find('\n') != std::string::npos || eof; };
  Loop::Handle w = Loop::Current().Watch(nameFd_, POLLIN, [&](short) {
    char buf[256];
    ssize_t r = ::read(nameFd_, buf, sizeof buf);
    if (r > 0) got.append(buf, static_cast<size_t>(r));
    if (r == 0) eof = true;
  });
  Error err = waitUntil(ctx, Clock::now() + kEngineStartLimit, complete,
                        Errorf("{} 在限定时间内没有报告网卡名", kEngine));
  w.Reset();
  if (err) return err;
  std::string name(TrimSpace(got));
  if (name.empty()) return Errorf("{} 在限定时间内没有报告网卡名", kEngine);
  name_ = name;
  return name;
}

Error Engine::WaitReady(const Context& ctx, const std::string& name) {
  name_ = name;
  const std::string path = socketPath(spec_.controlDir, name);
  const auto until = Clock::now() + kEngineStartLimit;
  const Error late = Errorf("{} 在 {} 秒内没有打开控制 socket {}", kEngine, kEngineStartLimit.count(), path);
  if (spec_.ownControl) {
    // The socket is ours and listening: the engine is ready once it answers.
    auto got = Ipc(ctx, "get=1\n\n");
    if (!got && Is(got.error(), DeadlineExceeded) && !ctx.Done()) return late;
    return got ? Error() : got.error();
  }
  if (Error err = recordSocket(path)) return err;
  if (Error err = sys::MkdirAll(spec_.controlDir, 0755)) return err;
  auto watch = DirWatch::Open(spec_.controlDir);
  if (!watch) return watch.error();
  bool up = false;
  Loop::Handle retry;
  std::function<void()> tryDial = [&] {
    bool pending = false;
    auto fd = dialControl(path, &pending);
    if (fd) {
      ::close(*fd);
      up = true;
    } else if (SysErrnoOf(fd.error()) == ECONNREFUSED) {
      // The file appears at bind(), a moment before listen(): that gap
      // gives no event of its own, so look again shortly.
      retry = Loop::Current().After(std::chrono::milliseconds(10), [&] { tryDial(); });
    }
  };
  Loop::Handle w = Loop::Current().Watch(watch->Fd(), POLLIN, [&](short) {
    watch->Drain();
    tryDial();
  });
  tryDial();
  return waitUntil(ctx, until, [&] { return up; }, late);
}

Result<std::string> Engine::Ipc(const Context& ctx, const std::string& request) {
  const std::string path = socketPath(spec_.controlDir, name_);
  const Error late = Errorf("{} 的控制 socket 没有回答: {}", kEngine, W(DeadlineExceeded));
  const auto until = Clock::now() + kEngineStartLimit;
  bool pending = false;
  auto fd = dialControl(path, &pending);
  if (!fd) return fd.error();
  Defer closeFd([f = *fd] { ::close(f); });
  size_t sent = 0;
  std::string answer;
  bool closed = false, failed = false;
  int failErrno = 0;
  auto complete = [&] {
    return failed || closed || (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\n\n") == 0);
  };
  Loop::Handle w;
  w = Loop::Current().Watch(*fd, POLLOUT, [&](short) {
    if (sent < request.size()) {
      ssize_t n = ::send(*fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        failed = true;
        failErrno = errno;
      }
      if (sent == request.size()) Loop::Current().SetEvents(w, POLLIN);
      return;
    }
    char chunk[4096];
    ssize_t r = ::read(*fd, chunk, sizeof chunk);
    if (r > 0) answer.append(chunk, static_cast<size_t>(r));
    if (r == 0) closed = true;
    if (r < 0 && errno != EAGAIN && errno != EINTR) {
      failed = true;
      failErrno = errno;
    }
  });
  Error err = waitUntil(ctx, until, complete, late);
  if (err && ctx.Done()) return Errorf("{} 的控制 socket 没有回答: {}", kEngine, W(err));
  if (err) return err;
  if (failed) return PathError(sent < request.size() ? "write" : "read", path, failErrno);
  if (closed) return Errorf("{} 的控制 socket 提前关闭了连接", kEngine);
  return answer;
}

void Engine::Stop(const Context& ctx) {
  if (!proc_.Exited()) {
    proc_.Signal(SIGTERM);
    auto r = proc_.Wait(ctx, Clock::now() + kEngineStopLimit);
    if (!r || !*r) proc_.Kill();
  }
  if (logWatch_) onOutput();
  logWatch_.Reset();
  removeFiles();
}

Error Engine::recordSocket(const std::string& path) {
  if (sockRecord_) return {};
  auto seq = record(spec_.journal, "uapi-socket", {{"path", path}, {"key", "sock:" + path}});
  if (!seq) return seq.error();
  sockRecord_ = *seq;
  return {};
}

void Engine::removeFiles() {
  if (uapiFd_ >= 0) ::close(uapiFd_);
  uapiFd_ = -1;
  if (sockIno_ != 0) {
    // Only the socket we made: a later device may have taken the path.
    const std::string path = socketPath(spec_.controlDir, spec_.name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == sockDev_ && st.st_ino == sockIno_) ::unlink(path.c_str());
    sockIno_ = 0;
  } else if (sockRecord_) {
    // The engine made it and removes it as it ends; one it left behind
    // (it died) answers nobody.
    (void)removeStaleSocket(socketPath(spec_.controlDir, name_));
  }
  markDone(spec_.journal, sockRecord_);
  sockRecord_ = 0;
  if (!nameDir_.empty()) {
    ::unlink((nameDir_ + "/name").c_str());
    ::rmdir(nameDir_.c_str());
    nameDir_.clear();
  }
}

Error WgDevice::Apply(const Context& ctx, const std::string& uapi) {
  auto answer = e_->Ipc(ctx, "set=1\n" + uapi + "\n");
  if (!answer) return answer.error();
  long e = answerErrno(*answer);
  if (e == 0) return {};
  Error err(fmt::format("{} 拒绝了配置(errno={})", kEngine, e));
  if (e == -EADDRINUSE || e == EADDRINUSE) return Error::Marked(errBind, err);
  return err;
}

Result<int> WgDevice::Up(const Context& ctx, int listenPort) {
  // A port of 0 is bound when the engine sees its interface come up, which
  // it learns on its own time: until then its state names no port. The
  // engine announces nothing, so it is asked again for a short while.
  constexpr auto kBindCheck = std::chrono::milliseconds(20);
  constexpr int kBindChecks = 150;
  Result<int> port = Error();
  for (int i = 0;; ++i) {
    auto got = Get(ctx);
    if (!got) return got.error();
    port = parseListenPort(*got);
    if (port || listenPort != 0 || i + 1 >= kBindChecks) break;
    if (Error e = SleepCtx(ctx, kBindCheck)) return e;
  }
  if (!port) return port.error();
  if (listenPort != 0 && *port != listenPort)
    return Errorf("{} 的 UDP 端口是 {},不是 {}", kEngine, *port, listenPort);
  return *port;
}

Result<std::string> WgDevice::Get(const Context& ctx) {
  auto answer = e_->Ipc(ctx, "get=1\n\n");
  if (!answer) return answer.error();
  if (long e = answerErrno(*answer); e != 0) return Error(fmt::format("{} 查询状态失败(errno={})", kEngine, e));
  return answer;
}

void WgDevice::Close(const Context& ctx) {
  if (e_) e_->Stop(ctx);
  e_.reset();
}

}  // namespace wux::tunnel
