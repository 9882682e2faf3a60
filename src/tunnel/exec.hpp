// Running the system's tools: the one place that starts child processes.
//
// A Runner finds a tool in PATH, runs it with exactly the given arguments
// (no shell), collects standard output and standard error into one buffer
// and kills it when its time limit passes. Runners keep no shared state; any
// thread may call them, and each call blocks until its child is reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::tunnel {

struct Output {
  std::string out;  // trimmed, on success and failure alike
  Error err;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Output runInput(const std::string& input, const std::string& name,
                          const std::vector<std::string>& args) = 0;
  Output run(const std::string& name, const std::vector<std::string>& args) {
    return runInput("", name, args);
  }
  Error runQuiet(const std::string& name, const std::vector<std::string>& args) {
    return runInput("", name, args).err;
  }
};

// The real runner; `limit` is the per-command deadline (15 s in the program).
class ExecRunner : public Runner {
 public:
  explicit ExecRunner(std::chrono::milliseconds limit = std::chrono::seconds(15)) : limit_(limit) {}
  Output runInput(const std::string& input, const std::string& name,
                  const std::vector<std::string>& args) override;

 private:
  std::chrono::milliseconds limit_;
};

Runner& defaultRunner();

// The failure of a command that ran: "name args: cause[: out]"; wraps cause.
Error cmdError(const std::string& name, const std::vector<std::string>& args,
               const std::string& out, const Error& cause);
bool isPermission(const Error& e);
// Nil for nil; "wux: 无法OP(ErrNeedRoot): e" for permission failures,
// "wux: 无法OP: e" otherwise. Both e and ErrNeedRoot stay matchable.
Error wrapOp(const std::string& op, const Error& e);
bool fileExists(const std::string& path);

// Looks name up in PATH (a name with a slash is used as it is).
Result<std::string> lookPath(const std::string& name);

// Wraps f so that it runs at most once; concurrent callers wait for the
// first and every call returns its result.
RestoreFunc onceRestore(RestoreFunc f);

// A started child process whose standard output and standard error go into
// one pipe (outFd). Standard input is the null device, or a pipe fed with
// `input`. The child is always reaped: by wait(), or by the destructor,
// which kills it first.
struct SpawnSpec {
  std::string path;                   // resolved program path
  std::vector<std::string> args;      // argv[1..]
  std::vector<std::string> setEnv;    // "KEY=value" added to our environment
  std::vector<std::string> unsetEnv;  // keys removed from it
  int fd3 = -1;                       // becomes the child's descriptor 3
  bool pipeInput = false;             // standard input from a pipe (inFd)
};

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;

  static Result<Child> Start(const SpawnSpec& spec);
  pid_t pid() const { return pid_; }
  int outFd() const { return outFd_; }
  int inFd() const { return inFd_; }
  void closeIn();
  // Non-blocking: true (and the status) once the child has ended.
  bool exited(int* status = nullptr);
  // Blocks until the child ends; returns its wait status.
  int wait();
  void kill(int sig);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int inFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// "exit status N" / "signal: NAME" of a wait status, as an Error.
Error exitError(int status);

}  // namespace wux::tunnel
