// Running the system's tools.
//
// A Runner finds a tool in PATH, runs it with exactly the given arguments
// (no shell), collects standard output and standard error into one buffer
// and kills it when its own time limit passes or the caller's context ends;
// the child is always reaped. The waiting happens on the calling thread's
// event loop (base/process), so everything else registered there keeps
// running meanwhile; callers must not be loop callbacks. Runners keep no
// shared state.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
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
  // input, when not empty, is the tool's standard input.
  virtual Output runInput(const Context& ctx, const std::string& input, const std::string& name,
                          const std::vector<std::string>& args) = 0;
  Output run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    return runInput(ctx, "", name, args);
  }
  Error runQuiet(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    return runInput(ctx, "", name, args).err;
  }
};

// The real runner; `limit` is each command's own deadline (15 s in the
// program). A command ends at that limit ("NAME 执行超时: context deadline
// exceeded") or when ctx ends ("NAME 执行被中止: " and ctx's error).
class ExecRunner : public Runner {
 public:
  explicit ExecRunner(std::chrono::milliseconds limit = std::chrono::seconds(15)) : limit_(limit) {}
  Output runInput(const Context& ctx, const std::string& input, const std::string& name,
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
RestoreFunc onceRestore(std::function<Error(const Context&)> f);


}  // namespace wux::tunnel
