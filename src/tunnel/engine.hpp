// The WireGuard engine: wireguard-go run as a child process, configured
// through its control socket /var/run/wireguard/NAME.sock.
//
// WgProcess owns the child and the reader thread that copies the device's
// log to standard output ("LEVEL: wux/wg: DATE TIME msg", one write per
// line). Stop() ends the child (SIGTERM, then SIGKILL after a bound), reaps
// it and joins the reader; the destructor does the same. One thread at a
// time drives a WgProcess (the tunnel's lock).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/exec.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel {

inline constexpr const char* kEngine = "wireguard-go";
inline constexpr std::chrono::seconds kEngineStartLimit{5};
inline constexpr std::chrono::seconds kEngineStopLimit{5};

std::string socketPath(const std::string& name);
// "ERROR: (utun0) 2026/12/15 12:01:34 msg" -> "ERROR: wux/wg: 2026/12/15 12:01:34 msg".
std::string rewriteLogLine(const std::string& line, const std::string& prefix);

class WgProcess {
 public:
  // Starts `wireguard-go -f NAME` with the given extra environment and,
  // when tunFd >= 0, that descriptor as the child's fd 3 (WG_TUN_FD=3).
  static Result<std::unique_ptr<WgProcess>> Start(const std::string& name,
                                                  std::vector<std::string> env, int tunFd,
                                                  const Logger& log);
  ~WgProcess();

  // Waits until the child's control socket for `name` answers (bounded).
  Error WaitSocket(const std::string& name, std::chrono::milliseconds limit = kEngineStartLimit);
  // Waits until the file holds the interface name the child chose (macOS).
  Result<std::string> WaitNameFile(const std::string& path,
                                   std::chrono::milliseconds limit = kEngineStartLimit);
  // One request on the control socket; returns the answer up to the blank line.
  Result<std::string> Ipc(const std::string& name, const std::string& request);
  void Stop();

 private:
  WgProcess() = default;
  void readLoop(std::string prefix);
  Error diedError();
  std::string tail();

  Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::deque<std::string> last_;  // the last log lines, for start-up errors
};

// A Device on a running wireguard-go.
class WgDevice : public Device {
 public:
  WgDevice(std::unique_ptr<WgProcess> p, std::string name) : p_(std::move(p)), name_(std::move(name)) {}
  ~WgDevice() override { Close(); }
  Error Apply(const std::string& uapi) override;
  Error Up(int listenPort) override;
  Result<std::string> Get() override;
  void Close() override;

 private:
  std::unique_ptr<WgProcess> p_;
  std::string name_;
};

// Parses a get answer into per-peer counters.
Result<std::map<identity::Key, Stats>> parseStats(const std::string& get);

}  // namespace wux::tunnel
