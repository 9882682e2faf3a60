// Shared fixtures of the tunnel tests: keys, configurations and a runner
// that records command lines instead of running them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "journal/journal.hpp"
#include "tunnel/exec.hpp"
#include "tunnel/internal.hpp"

namespace wux::tunnel::testing {

inline identity::Key K(uint8_t first, uint8_t fill = 0x11) {
  identity::Key k;
  k.b.fill(fill);
  k.b[0] = first;
  return k;
}

inline Config ClientConfig() {
  Config c;
  c.Role = RoleClient;
  c.PrivateKey = K(1);
  c.ListenPort = 51820;
  c.Address = MustParsePrefix("10.72.3.4/32");
  c.Peers.push_back({K(2), MustParseAddrPort("203.0.113.7:51820"), {}, 0});
  return c;
}

inline Config ProviderConfig() {
  Config c;
  c.Role = RoleProvider;
  c.PrivateKey = K(1);
  c.ListenPort = 51820;
  c.Address = MustParsePrefix("10.72.0.1/32");
  c.Peers.push_back({K(2), {}, {MustParsePrefix("10.72.0.2/32")}, 0});
  c.Peers.push_back({K(3), MustParseAddrPort("198.51.100.9:4000"), {MustParsePrefix("10.72.5.9/32")}, 0});
  return c;
}

// Records every command line ("name arg arg") and the standard input it
// was given, and answers from `respond` (success with no output by default).
class FakeRunner : public Runner {
 public:
  std::function<Output(const std::string& line)> respond;
  Output runInput(const Context&, const std::string& input, const std::string& name,
                  const std::vector<std::string>& args) override {
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      if (!input.empty()) inputs_[line] = input;
    }
    if (respond) return respond(line);
    return {};
  }
  // The standard input of the last run of that command line ("" = none).
  std::string input(const std::string& line) {
    std::lock_guard lock(mu_);
    auto it = inputs_.find(line);
    return it == inputs_.end() ? "" : it->second;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // A failure as the real runner reports it.
  static Output Fail(const std::string& line, const std::string& out, int status = 1) {
    auto sp = line.find(' ');
    std::string name = line.substr(0, sp);
    std::vector<std::string> args;
    if (sp != std::string::npos) {
      std::string rest = line.substr(sp + 1);
      size_t pos = 0;
      while (pos <= rest.size()) {
        size_t q = rest.find(' ', pos);
        if (q == std::string::npos) q = rest.size();
        args.push_back(rest.substr(pos, q - pos));
        pos = q + 1;
      }
    }
    return {out, cmdError(name, args, out, Error("exit status " + std::to_string(status)))};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> inputs_;
};

// A journal that notes every record and done mark among the runner's
// command lines ("#record OP KEY", "#done OP KEY"), so a test sees each
// record's place before its change; pending() is what a crash would leave.
class FakeJournal : public journal::Recorder {
 public:
  explicit FakeJournal(FakeRunner& log) : log_(log) {}
  Result<uint64_t> Add(const std::string& op, Json args) override {
    if (failAdd) return Error("wux: 写日志失败: no space left on device");
    const uint64_t seq = next_++;
    note("#record " + op + " " + keyOf(args));
    pending_[seq] = journal::Record{seq, op, std::move(args)};
    return seq;
  }
  Error Done(uint64_t seq) override {
    auto it = pending_.find(seq);
    if (it == pending_.end()) return Error("done twice or never recorded: " + std::to_string(seq));
    note("#done " + it->second.op + " " + keyOf(it->second.args));
    pending_.erase(it);
    return {};
  }
  std::string Dir() const override { return ""; }
  std::string Self() const override { return ""; }
  std::string Tag() const override { return "7-0a0b0c0d0e0f"; }
  std::vector<journal::Record> pending() const {
    std::vector<journal::Record> out;
    for (const auto& [seq, r] : pending_) out.push_back(r);
    return out;
  }
  bool failAdd = false;

 private:
  static std::string keyOf(const Json& a) {
    auto it = a.find("key");
    if (it != a.end() && it->is_string()) return it->get<std::string>();
    it = a.find("tag");
    return it != a.end() && it->is_string() ? it->get<std::string>() : "";
  }
  void note(const std::string& s) { log_.runInput(Context::Background(), "", s, {}); }
  FakeRunner& log_;
  uint64_t next_ = 1;
  std::map<uint64_t, journal::Record> pending_;
};

}  // namespace wux::tunnel::testing
