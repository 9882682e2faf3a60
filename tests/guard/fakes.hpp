// A runner that records command lines instead of running them, and a
// recorder that keeps records, both writing into one log so that tests see
// whether a record came before its change.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "guard/guard.hpp"
#include "tunnel/exec.hpp"

namespace wux::guard::testing {

struct Log {
  std::vector<std::string> lines;
};

class FakeRunner : public tunnel::Runner {
 public:
  explicit FakeRunner(Log& log) : log_(log) {}
  // Answers by command line; a line not listed succeeds with no output.
  std::map<std::string, tunnel::Output> answers;

  tunnel::Output runInput(const Context&, const std::string&, const std::string& name,
                          const std::vector<std::string>& args) override {
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    log_.lines.push_back(line);
    auto it = answers.find(line);
    return it == answers.end() ? tunnel::Output{} : it->second;
  }
  static tunnel::Output Fail(const std::string& out) {
    return {out, tunnel::cmdError("tool", {}, out, Error("exit status 2"))};
  }

 private:
  Log& log_;
};

class FakeRecorder : public Recorder {
 public:
  explicit FakeRecorder(Log& log, std::string word = "record") : log_(log), word_(std::move(word)) {}
  std::map<uint64_t, Change> pending;

  Result<uint64_t> Add(const Change& c) override {
    log_.lines.push_back(word_ + " " + c.op);
    pending[++next_] = c;
    return next_;
  }
  Error Done(uint64_t seq) override {
    pending.erase(seq);
    return {};
  }

 private:
  Log& log_;
  std::string word_;  // what the log says for a record
  uint64_t next_ = 0;
};

}  // namespace wux::guard::testing
