// Shared test helpers: running a program with a chosen environment and
// capturing its output, temporary folders, and paths of the built programs.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wux::test {

struct Run {
  std::string out;   // standard output
  std::string err;   // standard error
  int status = -1;   // exit status, or 128 + signal
};

struct RunOptions {
  std::map<std::string, std::string> env;     // set (added to the test's own environment)
  std::vector<std::string> unset;             // removed from the environment
  std::optional<std::chrono::milliseconds> timeout;  // SIGKILL after this
};

// Runs argv[0] (a path, or a name looked up in PATH) and waits for it.
Run RunProgram(const std::vector<std::string>& argv, const RunOptions& opts = {});

// The built wux / wux-rendezvous programs.
std::string WuxPath();
std::string RendezvousPath();
// The wux built with the test hooks (WUX_TEST_PAUSE and the like).
std::string WuxTesthooksPath();
std::string SourceDir();

// A fresh folder under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadAll(const std::string& path);
bool Exists(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);

// True when running as root with network namespaces available.
bool CanUseNetns();

}  // namespace wux::test

namespace wux::test {

// A program running in the background with its output (stdout and stderr
// together) going to a file, for tests that watch progress and send signals.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const RunOptions& opts, const std::string& logPath);
  ~Proc();  // kills the process if it still runs
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  int pid() const { return pid_; }
  std::string Output() const;  // everything written so far
  // Waits until the output contains text; false on time-out or exit.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const;
  void Signal(int sig) const;
  // Waits for the exit; returns the status (128 + signal), -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string log_;
};

}  // namespace wux::test
