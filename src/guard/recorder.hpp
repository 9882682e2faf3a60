// The guard's changes recorded in the run's journal of system changes.
#pragma once

#include "guard/guard.hpp"
#include "journal/journal.hpp"

namespace wux::guard {

class JournalRecorder : public Recorder {
 public:
  explicit JournalRecorder(journal::Journal& j) : j_(j) {}
  Result<uint64_t> Add(const Change& c) override;
  Error Done(uint64_t seq) override;

 private:
  journal::Journal& j_;
};

// The guard's own records among a journal's (the ops this package writes).
bool IsGuardOp(const std::string& op);

}  // namespace wux::guard
