// wireguard-go as a child process: start, log copying, control socket, stop.
#include "tunnel/engine.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/context.hpp"
#include "base/text.hpp"

namespace wux::tunnel {

namespace {

// A connected control socket, or -1 with errno set.
int dialControl(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string socketPath(const std::string& name) { return "/var/run/wireguard/" + name + ".sock"; }

std::string rewriteLogLine(const std::string& line, const std::string& prefix) {
  static const std::regex re(R"(^(ERROR|DEBUG): \([^)]*\) (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return line;
  return m[1].str() + ": " + prefix + m[2].str();
}

Result<std::unique_ptr<WgProcess>> WgProcess::Start(const std::string& name,
                                                    std::vector<std::string> env, int tunFd,
                                                    const Logger& log) {
  auto path = lookPath(kEngine);
  if (!path)
    return Errorf("wux: 找不到 WireGuard 引擎 {}(请安装 wireguard-go 并确认它在 PATH 里): {}",
                  kEngine, W(path.error()));
  // The socket path is global; refuse to talk to a device someone else runs.
  if (int fd = dialControl(socketPath(name)); fd >= 0) {
    close(fd);
    return Errorf("wux: WireGuard 控制 socket {} 已被另一个设备占用", socketPath(name));
  }
  env.push_back("WG_PROCESS_FOREGROUND=1");
  env.push_back(std::string("LOG_LEVEL=") + (log.level >= 2 ? "debug" : "error"));
  SpawnSpec spec{*path, {"-f", name}, env, {"WG_TUN_FD", "WG_UAPI_FD", "WG_TUN_NAME_FILE"}, tunFd, false};
  if (tunFd >= 0) spec.setEnv.push_back("WG_TUN_FD=3");
  auto child = Child::Start(spec);
  if (!child) return Errorf("wux: 无法启动 {}: {}", kEngine, W(child.error()));
  std::unique_ptr<WgProcess> p(new WgProcess());
  p->child_ = std::move(*child);
  p->reader_ = std::thread(&WgProcess::readLoop, p.get(), log.prefix);
  return p;
}

WgProcess::~WgProcess() { Stop(); }

void WgProcess::readLoop(std::string prefix) {
  std::string buf;
  char chunk[4096];
  auto emit = [&](const std::string& line) {
    std::string out = rewriteLogLine(line, prefix) + "\n";
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(out.size())) {
      ssize_t w = write(STDOUT_FILENO, out.data() + off, out.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += w;
    }
    std::lock_guard lock(mu_);
    last_.push_back(line);
    if (last_.size() > 8) last_.pop_front();
  };
  while (true) {
    ssize_t r = read(child_.outFd(), chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    buf.append(chunk, static_cast<size_t>(r));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      emit(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  if (!buf.empty()) emit(buf);
}

std::string WgProcess::tail() {
  std::lock_guard lock(mu_);
  std::string s;
  for (const auto& l : last_) s += (s.empty() ? "" : "\n") + l;
  return s;
}

Error WgProcess::diedError() {
  int st = 0;
  child_.exited(&st);
  if (reader_.joinable()) reader_.join();  // the rest of its output
  std::string out = tail();
  return out.empty() ? Errorf("{} 意外退出: {}", kEngine, exitError(st))
                     : Errorf("{} 意外退出: {}: {}", kEngine, exitError(st), out);
}

Error WgProcess::WaitSocket(const std::string& name, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  const std::string path = socketPath(name);
  while (true) {
    if (child_.exited()) return diedError();
    int fd = dialControl(path);
    if (fd >= 0) {
      close(fd);
      return {};
    }
    if (Clock::now() >= deadline)
      return Errorf("{} 在 {} 秒内没有打开控制 socket {}", kEngine,
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count(), path);
    usleep(5000);
  }
}

Result<std::string> WgProcess::WaitNameFile(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    std::string s;
    if (ReadFile(path, s) && s.find('\n') != std::string::npos) {
      std::string name(TrimSpace(s));
      if (!name.empty()) return name;
    }
    if (child_.exited()) return diedError();
    if (Clock::now() >= deadline) return Errorf("{} 在限定时间内没有报告网卡名", kEngine);
    usleep(5000);
  }
}

Result<std::string> WgProcess::Ipc(const std::string& name, const std::string& request) {
  const std::string path = socketPath(name);
  int fd = dialControl(path);
  if (fd < 0) return PathError("dial", path, errno);
  Defer closeFd([fd] { close(fd); });
  if (!writeAll(fd, request)) return PathError("write", path, errno);
  std::string answer;
  auto deadline = Clock::now() + kEngineStartLimit;
  while (answer.size() < 2 || answer.compare(answer.size() - 2, 2, "\n\n") != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) == 0)
      return Errorf("{} 的控制 socket 没有回答: {}", kEngine, W(DeadlineExceeded));
    char chunk[4096];
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return PathError("read", path, errno);
    if (r == 0) return Errorf("{} 的控制 socket 提前关闭了连接", kEngine);
    answer.append(chunk, static_cast<size_t>(r));
  }
  return answer;
}

void WgProcess::Stop() {
  if (!child_.exited()) {
    child_.kill(SIGTERM);
    auto deadline = Clock::now() + kEngineStopLimit;
    while (!child_.exited() && Clock::now() < deadline) usleep(5000);
    if (!child_.exited()) child_.kill(SIGKILL);
    child_.wait();
  }
  if (reader_.joinable()) reader_.join();
}

namespace {

// The errno line of an answer ("errno=0" is success).
long answerErrno(const std::string& answer) {
  for (const std::string& line : Split(answer, '\n'))
    if (HasPrefix(line, "errno=")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -EPROTO;
}

}  // namespace

Error WgDevice::Apply(const std::string& uapi) {
  auto answer = p_->Ipc(name_, "set=1\n" + uapi + "\n");
  if (!answer) return answer.error();
  long e = answerErrno(*answer);
  if (e == 0) return {};
  Error err(fmt::format("{} 拒绝了配置(errno={})", kEngine, e));
  if (e == -EADDRINUSE || e == EADDRINUSE) return Error::Marked(errBind, err);
  return err;
}

Error WgDevice::Up(int listenPort) {
  auto got = Get();
  if (!got) return got.error();
  for (const std::string& line : Split(*got, '\n')) {
    if (!HasPrefix(line, "listen_port=")) continue;
    int port = std::atoi(line.c_str() + 12);
    if (listenPort != 0 && port != listenPort)
      return Errorf("{} 的 UDP 端口是 {},不是 {}", kEngine, port, listenPort);
    return {};
  }
  return Errorf("{} 没有绑定 UDP 端口", kEngine);
}

Result<std::string> WgDevice::Get() {
  auto answer = p_->Ipc(name_, "get=1\n\n");
  if (!answer) return answer.error();
  if (long e = answerErrno(*answer); e != 0)
    return Error(fmt::format("{} 查询状态失败(errno={})", kEngine, e));
  return answer;
}

void WgDevice::Close() {
  if (p_) p_->Stop();
  p_.reset();
}

namespace {

bool parseKeyHex(const std::string& hex, identity::Key& k) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    k.b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

Result<std::map<identity::Key, Stats>> parseStats(const std::string& get) {
  std::map<identity::Key, Stats> out;
  Stats* cur = nullptr;
  for (const std::string& line : Split(get, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), val = line.substr(eq + 1);
    if (key == "public_key") {
      identity::Key k;
      if (!parseKeyHex(val, k)) return Errorf("wux: WireGuard 状态里的公钥无效: {}", Quote(val));
      cur = &out[k];
    } else if (cur && key == "rx_bytes") {
      cur->RxBytes = std::strtoull(val.c_str(), nullptr, 10);
    } else if (cur && key == "tx_bytes") {
      cur->TxBytes = std::strtoull(val.c_str(), nullptr, 10);
    } else if (cur && key == "last_handshake_time_sec") {
      cur->LastHandshake = std::strtoll(val.c_str(), nullptr, 10);
    }
  }
  return out;
}

}  // namespace wux::tunnel
