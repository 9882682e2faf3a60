#include "lab.hpp"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace wux::test {

std::string Lab::UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const int n = counter++;
  std::string name = prefix.substr(0, 2) + std::to_string(getpid() % 10000) + static_cast<char>('a' + n % 26);
  return name.substr(0, 8);
}

std::string Lab::Script() { return SourceDir() + "/tests/lab/lab.sh"; }

Lab::Lab(std::string name) : name_(std::move(name)) {}

Lab::~Lab() {
  try {
    Down();
  } catch (...) {
  }
}

void Lab::Up(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"bash", Script(), "up", name_};
  argv.insert(argv.end(), options.begin(), options.end());
  Run r = RunProgram(argv, {.timeout = std::chrono::seconds(60)});
  up_ = true;  // whatever got built must go again
  if (r.status != 0) {
    Down();
    throw std::runtime_error("lab up " + name_ + " failed:\n" + r.out + r.err);
  }
}

void Lab::Down() {
  if (!up_) return;
  up_ = false;
  RunProgram({"bash", Script(), "down", name_}, {.timeout = std::chrono::seconds(60)});
}

std::string Lab::Ns(const std::string& host) const { return name_ + "-" + host; }

std::string Lab::Snapshot(const std::string& host) const {
  Run r = RunProgram({"bash", Script(), "snapshot", name_, host});
  if (r.status != 0) throw std::runtime_error("lab snapshot " + host + ": " + r.err);
  return r.out;
}

Run Lab::Exec(const std::string& host, const std::vector<std::string>& argv, const RunOptions& opts) const {
  std::vector<std::string> full = {"bash", Script(), "exec", name_, host};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram(full, opts);
}

void Lab::Bg(const std::string& host, const std::string& log, const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"bash", Script(), "bg", name_, host, log};
  full.insert(full.end(), argv.begin(), argv.end());
  Run r = RunProgram(full, {.timeout = std::chrono::seconds(30)});
  if (r.status != 0) throw std::runtime_error("lab bg failed: " + r.err);
}

RunOptions LabWuxEnv(const std::string& home, const std::string& tun) {
  RunOptions o;
  o.env = {{"WUX_HOME", home},
           {"WUX_TUN_NAME", tun},
           {"WUX_STUN_SERVERS", "203.0.113.3:3478,203.0.113.4:3478"},
           {"WUX_RENDEZVOUS", "http://203.0.113.5:8080"},
           {"WUX_ALLOW_HTTP", "1"},
           // What outlives a reboot stays with the test, not in /var/lib/wux.
           {"WUX_PERSIST_DIR", home + "/persist"}};
  o.timeout = std::chrono::seconds(60);
  return o;
}

}  // namespace wux::test
