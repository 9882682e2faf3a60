// A C++ handle on the network lab (tests/lab/lab.sh): hosts behind NAT
// routers and an "internet" segment in network namespaces. One Lab object
// owns one lab: Up() builds it, the destructor tears it down. Not for use
// from several threads at once except Exec(), which only runs a program.
#pragma once

#include <string>
#include <vector>

#include "support.hpp"

namespace wux::test {

class Lab {
 public:
  // A short name unique to this process: prefix (1-2 characters), the
  // process id's last digits and a counter, at most 8 characters.
  static std::string UniqueName(const std::string& prefix = "n");

  explicit Lab(std::string name = UniqueName());
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // lab.sh up NAME options... (e.g. {"--nat-a", "sym", "--stun"}); returns
  // once the kernel has finished with every host (no address in duplicate
  // address detection, every local route in place). Throws with lab.sh's
  // output when that fails (the half-built lab is removed).
  void Up(const std::vector<std::string>& options = {});
  void Down();
  bool IsUp() const { return up_; }

  const std::string& Name() const { return name_; }
  // The namespace of a host: inet, ra, rb, a or b.
  std::string Ns(const std::string& host) const;
  // Runs argv inside the host's namespace and waits for it.
  Run Exec(const std::string& host, const std::vector<std::string>& argv, const RunOptions& opts = {}) const;
  // Starts argv in the background inside the host's namespace, output to
  // log; it is killed by Down().
  void Bg(const std::string& host, const std::string& log, const std::vector<std::string>& argv) const;

  // Routes, addresses, links, forwarding and nftables of a host, as text to
  // compare before and after a test; taken once the kernel has finished
  // what it completes by itself after a change (see lab.sh, "Settling").
  std::string Snapshot(const std::string& host) const;

  static std::string Script();

 private:
  std::string name_;
  bool up_ = false;
};

// The environment of a wux run in a lab home: its configuration folder and
// tunnel name, the lab's STUN servers and rendezvous (plain http allowed
// there), a minute to finish.
RunOptions LabWuxEnv(const std::string& home, const std::string& tun);

}  // namespace wux::test
