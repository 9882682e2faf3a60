// The system command runner, permission detection and the run-once wrapper.
#include "tunnel/exec.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/process.hpp"
#include "base/text.hpp"

namespace wux::tunnel {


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

Output ExecRunner::runInput(const Context& ctx, const std::string& input, const std::string& name,
                            const std::vector<std::string>& args) {
  auto path = lookPath(name);
  if (!path)
    return {"", Errorf("找不到命令 {}(请确认系统自带工具在 PATH 里): {}", name, W(path.error()))};
  auto done = RunToEnd(ctx, SpawnSpec{*path, args}, input, limit_);
  if (!done) return {"", cmdError(name, args, "", done.error())};
  std::string out(TrimSpace(done->output));
  if (done->ownLimit) return {out, Errorf("{} 执行超时: {}", name, W(DeadlineExceeded))};
  if (done->stopped) return {out, Errorf("{} 执行被中止: {}", name, W(done->stopped))};
  if (WIFEXITED(done->status) && WEXITSTATUS(done->status) == 0) return {out, {}};
  return {out, cmdError(name, args, out, ExitError(done->status))};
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

RestoreFunc onceRestore(std::function<Error(const Context&)> f) {
  struct State {
    std::mutex mu;
    bool done = false;
    Error result;
    std::function<Error(const Context&)> f;
  };
  auto st = std::make_shared<State>();
  st->f = std::move(f);
  return RestoreFunc([st](const Context& ctx) -> Error {
    std::lock_guard lock(st->mu);
    if (!st->done) {
      st->done = true;
      st->result = st->f(ctx);
      st->f = nullptr;
    }
    return st->result;
  });
}

}  // namespace wux::tunnel
