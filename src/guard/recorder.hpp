// The guard's changes recorded in the run's journal of system changes, and
// the replay of those records for the repair of a run that died.
//
// Each record carries a "key" naming what it changed (the route, the
// resolver file, the link, the network service): a leftover record whose
// key a live run's journal also holds is that run's now, and the repair
// leaves it alone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "guard/guard.hpp"
#include "journal/journal.hpp"

namespace wux::guard {

class JournalRecorder : public Recorder {
 public:
  explicit JournalRecorder(std::shared_ptr<journal::Recorder> j) : j_(std::move(j)) {}
  Result<uint64_t> Add(const Change& c) override;
  Error Done(uint64_t seq) override;
  // Through the other live journals in the same folder, and its shared lock.
  Result<std::vector<Change>> Held(const std::string& op) override;
  Result<std::shared_ptr<void>> Lock() override;

 private:
  std::shared_ptr<journal::Recorder> j_;
};

// The guard's own records among a journal's (the ops this package writes).
bool IsGuardOp(const std::string& op);

// The key of a change's record ("" for an op the guard does not write).
std::string RecordKey(const Change& c);

class Backend;
// Undoes a guard record of a leftover journal on b: nullopt for another
// package's record; an error, running nothing, for a record that does not
// name something the guard changes (a route other than the block or a
// pin, an interface name that is not one).
std::optional<Error> UndoRecord(Backend& b, const Context& ctx, const journal::Record& r);
// The same on this platform's backend.
std::optional<Error> UndoRecord(const Context& ctx, const journal::Record& r);

}  // namespace wux::guard
