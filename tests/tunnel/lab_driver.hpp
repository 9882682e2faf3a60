// Helpers of the namespace tests of the tunnel: fresh WireGuard keys, and
// tunnel_driver running inside a namespace, talked to line by line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace wux::tunnel::labtest {

using namespace std::chrono_literals;

struct KeyPair {
  std::string priv, pub;  // hex
};

inline std::string hex(const unsigned char* b) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += fmt::format("{:02x}", b[i]);
  return s;
}

inline KeyPair NewKeys() {
  unsigned char sk[32], pk[32];
  randombytes_buf(sk, sizeof sk);
  sk[0] &= 248;
  sk[31] = (sk[31] & 127) | 64;
  crypto_scalarmult_base(pk, sk);
  return {hex(sk), hex(pk)};
}

// A driver program (tunnel_driver, or another of build/tests such as
// wg_driver) running inside a namespace, talked to line by line.
class Driver {
 public:
  // env: more VAR=value settings for the driver (WUX_STATE_DIR, PATH, ...).
  Driver(const std::string& ns, const std::string& tun, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env = {}, const std::string& program = "tunnel_driver") {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/env", "WUX_TUN_NAME=" + tun};
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back(std::string(WUX_BUILD_DIR) + "/tests/" + program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Driver() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line that is not the device's log; "" on time-out or end.
  std::string Line(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (l.starts_with("ERROR: ") || l.starts_with("DEBUG: ")) {
          log_.push_back(l);
          continue;
        }
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string Cmd(const std::string& c) {
    std::string s = c + "\n";
    EXPECT_EQ(write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    return Line();
  }
  // Closes standard input (the driver restores and goes down) and waits.
  std::string Finish(int* status = nullptr) {
    close(in_);
    in_ = -1;
    std::string last, l;
    while (!(l = Line()).empty()) last = l;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    if (status) *status = st;
    return last;
  }
  const std::vector<std::string>& Log() const { return log_; }
  // Waits for the driver to end by itself (killed from outside, say);
  // false when it is still running after limit.
  bool Ended(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(20000);
    }
    return true;
  }
  // SIGKILL: the driver ends without any unwinding, as a killed wux would.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::vector<std::string> log_;
};

}  // namespace wux::tunnel::labtest
