// The WireGuard engine: wireguard-go run as a child process, configured
// through its control socket CONTROLDIR/NAME.sock.
//
// Everything an Engine waits for is a source of the calling thread's event
// loop: the child's log (copied to standard output as "LEVEL: wux/wg: DATE
// TIME msg", one write per line), its exit, the name it reports, its control
// socket. Waits end when their bound passes, the engine dies or the
// caller's context ends. An Engine belongs to the thread that started it
// (on Linux the engine is tied to that thread's life: start it from the
// main thread); its methods are not to be called from loop callbacks.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/loop.hpp"
#include "base/process.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel {

inline constexpr const char* kEngine = "wireguard-go";
inline constexpr std::chrono::seconds kEngineStartLimit{5};
inline constexpr std::chrono::seconds kEngineStopLimit{5};

// How a backend starts the engine.
struct EngineSpec {
  std::string program = kEngine;                // looked up in PATH
  std::string controlDir = "/var/run/wireguard";
  std::string name;                             // the interface name the engine is given
  int tunFd = -1;                               // a TUN it takes over (WG_TUN_FD)
  // We make the listening control socket at CONTROLDIR/NAME.sock and hand
  // it over (WG_UAPI_FD): the final name must be known. Otherwise the engine
  // makes the socket itself and WaitReady watches the folder for it.
  bool ownControl = true;
  // The engine reports the name it chose through a file (WG_TUN_NAME_FILE;
  // it writes one only when asked for a plain "utun"); see WaitName.
  bool reportsName = false;
  bool dieWithParent = false;                   // tied to us by the platform (Linux)
  std::vector<std::string> watchdog;            // else: run it under this watchdog command
  Logger log;
  // The control socket's path is recorded here before it is made (or,
  // when the engine makes it, before it is waited for), and marked done
  // once it is gone.
  journal::Recorder* journal = nullptr;
};

std::string socketPath(const std::string& dir, const std::string& name);
// Removes a control socket at path that nobody answers on (a leftover
// known to be ours); one that answers, or a path that is gone, is left.
Error removeStaleSocket(const std::string& path);
// "ERROR: (utun0) 2026/12/15 12:01:34 msg" -> "ERROR: wux/wg: 2026/12/15 12:01:34 msg".
std::string rewriteLogLine(const std::string& line, const std::string& prefix);

class Engine {
 public:
  static Result<std::unique_ptr<Engine>> Start(EngineSpec spec);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The name the engine reported (spec.reportsName), once it is written.
  Result<std::string> WaitName(const Context& ctx);
  // Waits until the control socket of `name` answers.
  Error WaitReady(const Context& ctx, const std::string& name);
  // One request on the control socket; the answer up to the blank line.
  Result<std::string> Ipc(const Context& ctx, const std::string& request);
  // SIGTERM, a bounded wait on the loop, then SIGKILL; always reaped. The
  // control socket we made goes too.
  void Stop(const Context& ctx);
  bool Exited() const { return proc_.Exited(); }

 private:
  Engine() = default;
  void onOutput();
  void emit(const std::string& line);
  Error diedError();
  // Waits until done() holds, the engine exits (diedError) or `until`
  // passes (errTimeout) or ctx ends (its error).
  Error waitUntil(const Context& ctx, TimePoint until, const std::function<bool()>& done, const Error& errTimeout);
  void removeFiles();
  Error recordSocket(const std::string& path);

  EngineSpec spec_;
  std::string name_;      // the name the control socket is under
  Process proc_;
  Loop::Handle logWatch_;
  std::string partial_;   // log text after the last line feed
  std::deque<std::string> last_;  // the last log lines, for start-up errors
  std::string nameDir_;   // private folder of the name FIFO
  int nameFd_ = -1;       // its read end
  int nameKeep_ = -1;     // a write end we hold, so the FIFO never reads as closed
  int uapiFd_ = -1;       // our copy of the listening control socket
  dev_t sockDev_ = 0;     // the control socket we made, to remove only that one
  ino_t sockIno_ = 0;
  uint64_t sockRecord_ = 0;  // its journal record
};

// A Device on a running engine.
class WgDevice : public Device {
 public:
  WgDevice(std::unique_ptr<Engine> e, std::string name) : e_(std::move(e)), name_(std::move(name)) {}
  ~WgDevice() override { Close(Context::Background()); }
  Error Apply(const Context& ctx, const std::string& uapi) override;
  Result<int> Up(const Context& ctx, int listenPort) override;
  Result<std::string> Get(const Context& ctx) override;
  void Close(const Context& ctx) override;

 private:
  std::unique_ptr<Engine> e_;
  std::string name_;
};


}  // namespace wux::tunnel
