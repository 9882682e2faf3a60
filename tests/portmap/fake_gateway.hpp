// A gateway that speaks PCP and NAT-PMP on a loopback address, port 5351,
// as a source of the test's loop; its answers can be scripted. It writes
// the bytes by hand from the RFCs' layouts, not with the package's codec.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/loop.hpp"
#include "base/netip.hpp"
#include "journal/journal.hpp"

namespace wux::portmap::testing {

using Bytes = std::vector<uint8_t>;

// A loopback address of this test process (127.P.P.n, P from the pid), so
// that test programs running at once do not meet on port 5351.
Addr LoopbackAddr(int n);

class FakeGateway {
 public:
  // What arrived: a PCP MAP or a NAT-PMP request, decoded.
  struct Request {
    bool pcp = false;
    uint8_t op = 0;          // NAT-PMP opcode (0 address, 1 UDP map); PCP: 1
    uint32_t lifetime = 0;
    uint16_t port = 0;       // internal port
    uint16_t suggested = 0;  // suggested external port
    Bytes nonce;             // PCP
    AddrPort from;
  };
  struct Reply {
    Bytes bytes;
    int fromSocket = 0;  // 0: the gateway's own; 1: another address; 2: the gateway's address, port 5352
  };
  using Script = std::function<std::vector<Reply>(const Request&)>;

  explicit FakeGateway(Addr ip, bool listen = true);
  ~FakeGateway();
  const Addr& ip() const { return ip_; }

  // The answers a gateway that grants everything would give.
  Bytes GrantPCP(const Request& r, uint16_t extPort = 0, uint32_t lifetime = 0) const;
  Bytes GrantNATPMP(const Request& r, uint16_t extPort = 0, uint32_t lifetime = 0) const;
  static Bytes RefusePCP(const Request& r, uint8_t result);
  static Bytes RefuseNATPMP(const Request& r, uint16_t result);

  Script pcp, natpmp;  // default: grant; set to answer otherwise
  bool silent = false;  // answers nothing
  std::vector<Request> seen;
  std::vector<std::string>* log = nullptr;  // "request PCP" / "request NAT-PMP" go here too
  Addr external = MustParseAddr("11.0.113.10");
  uint32_t grantLifetime = 7200;  // granted at most

 private:
  void onReadable();
  Addr ip_;
  int fd_ = -1, other_ = -1, otherPort_ = -1;
  Loop::Handle watch_;
};

// A journal kept in memory; Add and Done go into log too.
class MemRecorder : public journal::Recorder {
 public:
  explicit MemRecorder(std::vector<std::string>* log = nullptr) : log_(log) {}
  Result<uint64_t> Add(const std::string& op, Json args) override;
  Error Done(uint64_t seq) override;
  std::string Dir() const override { return ""; }
  std::string Self() const override { return ""; }
  std::string Tag() const override { return "test-run"; }
  std::vector<journal::Record> Pending() const;
  bool failAdd = false;

 private:
  std::vector<std::string>* log_;
  std::vector<journal::Record> records_;
  std::vector<uint64_t> done_;
};

}  // namespace wux::portmap::testing
