#include "guard/recorder.hpp"

namespace wux::guard {

Result<uint64_t> JournalRecorder::Add(const Change& c) { return j_.Add(c.op, c.args); }

Error JournalRecorder::Done(uint64_t seq) { return j_.Done(seq); }

bool IsGuardOp(const std::string& op) {
  return op == "ip6-pin" || op == "ip6-unreachable" || op == "ip6-reject" || op == "resolv-conf" ||
         op == "resolved-link" || op == "dns-service";
}

}  // namespace wux::guard
