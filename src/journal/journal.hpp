// The journal of a run's system changes, so that a run that dies without
// unwinding (SIGKILL, a crash, the OOM killer) can be repaired by the next.
//
// One file per run in the state folder (/run/wux on Linux, /var/run/wux on
// macOS; the caller passes it), root-owned, 0600, locked (flock) for as
// long as the run lives. It holds a header (process id, the network
// namespace's identity, the boot, start time) and then one JSON line per change:
// the record of how to undo it, written and flushed *before* the change,
// so a crash between the two leaves an undo that is harmless to replay.
// A change that turns out not to have been made, or that has been undone,
// gets a "done" line. A clean unwind removes the file.
//
// The next run finds the journals of its own namespace whose lock is free
// (the owner is gone: the lock, not the process id, decides, since ids are
// reused), and replays their pending records last-first.
//
// The same journals kept in a folder that outlives a reboot (/var/lib/wux)
// hold the changes a reboot does not undo (a rewritten resolver file).
// After a reboot every namespace identity is new: a journal of an earlier
// boot belongs to the host's namespace if it was written there, and to a
// namespace that is gone otherwise. What the records
// mean is the business of the packages that wrote them (the tunnel's
// backends): this file only keeps them.
//
// A Journal is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace wux::journal {

// One undo step: what kind of change ("route", "sysctl", "nft-table", ...)
// and what its undo needs to know.
struct Record {
  uint64_t seq = 0;  // order within the journal, from 1
  std::string op;
  Json args = Json::object();
};

struct Header {
  int64_t pid = 0;
  std::string netns;  // "dev:inode" of the namespace, or "" where there is none
  int64_t started = 0;  // Unix seconds
  std::string boot;     // the boot's identity ("" in journals that lack it)
  bool host = false;    // written in the host's own namespace
};

// What the packages that change the system record through: a run's
// journal (or a stand-in in tests).
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Appends the undo record of a change about to be made and flushes it to
  // disk. Returns its sequence number.
  virtual Result<uint64_t> Add(const std::string& op, Json args) = 0;
  // The change of record seq was undone (or never made).
  virtual Error Done(uint64_t seq) = 0;
  // The state folder, and this run's own journal file ("" while there is
  // none): what LiveRecords and LockShared need.
  virtual std::string Dir() const = 0;
  virtual std::string Self() const = 0;
  // A short name of this run ("<pid>-<random>"), for tags on rules.
  virtual std::string Tag() const = 0;
};

class Journal : public Recorder {
 public:
  // Creates a new journal in dir (made 0700 when missing) and locks it;
  // tag names it (a fresh "<pid>-<random>" when empty).
  static Result<std::unique_ptr<Journal>> Create(const std::string& dir, const std::string& tag = "");
  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  Result<uint64_t> Add(const std::string& op, Json args) override;
  Error Done(uint64_t seq) override;
  std::string Dir() const override;
  std::string Self() const override { return path_; }
  std::string Tag() const override;
  // Records added and not yet done.
  size_t Pending() const { return pending_.size(); }
  // The clean end of the run: removes the file and drops the lock.
  Error Finish();
  const std::string& path() const { return path_; }

 private:
  Journal() = default;
  Error appendLine(const std::string& line);

  std::string path_;
  int fd_ = -1;
  uint64_t next_ = 1;
  std::set<uint64_t> pending_;
};

// The journal of one run, made in dir by the first Add (a run that changes
// nothing leaves no file, and needs no rights to the folder). When the last
// owner lets go, the file is removed if every record is done; otherwise it
// stays, unlocked, for the next run's repair. Tag() is fixed from the start.
std::shared_ptr<Recorder> NewRun(const std::string& dir);
// The same with a given tag (a second journal of the same run, in another
// folder).
std::shared_ptr<Recorder> NewRun(const std::string& dir, const std::string& tag);

// A journal left by a run that is gone, locked by the caller until it is
// released (Discard/Finish) or destroyed.
class Leftover {
 public:
  ~Leftover();
  Leftover(Leftover&&) noexcept;
  Leftover(const Leftover&) = delete;

  const std::string& path() const { return path_; }
  const Header& header() const { return header_; }
  // Records not marked done, in the order they were written.
  const std::vector<Record>& pending() const { return pending_; }
  // Record seq has been replayed (or needs no replay): marks it done in
  // the file, so that a replay cut short resumes after it.
  Error Done(uint64_t seq);
  // Replay is over (whatever its outcome): remove the file.
  Error Remove();

 private:
  friend struct Scanner;
  Leftover() = default;
  std::string path_;
  int fd_ = -1;
  Header header_;
  std::vector<Record> pending_;
  size_t complete_ = 0;  // length of the complete lines
  bool trimmed_ = false;
};

struct ScanResult {
  std::vector<Leftover> ours;                          // this namespace, owner gone
  // Journals of namespaces that no longer exist, locked: nothing of their
  // namespace is left to repair (the caller replays what lives outside
  // namespaces, then removes them).
  std::vector<Leftover> gone;
  std::vector<std::pair<std::string, Error>> unreadable;  // reported and left in place
  size_t live = 0;                                     // journals whose owner still runs
};

// Looks through dir (a missing folder is empty).
Result<ScanResult> Scan(const std::string& dir);

// The pending records of a given op ("": every op) in the journals of
// other live runs of this namespace (for changes that several runs share,
// such as the forwarding setting, and for resources a live run holds).
// `self` is the caller's own journal path, skipped. A journal being
// replayed counts as live: its replayer holds the lock.
Result<std::vector<Record>> LiveRecords(const std::string& dir, const std::string& op, const std::string& self);

// Serializes the decisions about shared values between runs (read the
// value, look at the other runs' records, change it, record or mark done):
// an exclusive lock on a file in dir, held until the object goes. An
// empty dir (no journal) locks nothing.
class SharedLock {
 public:
  SharedLock() = default;
  ~SharedLock();
  SharedLock(SharedLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SharedLock& operator=(SharedLock&&) = delete;

 private:
  friend Result<SharedLock> LockShared(const std::string& dir);
  int fd_ = -1;
};
Result<SharedLock> LockShared(const std::string& dir);

// A fresh run tag: "<pid>-<12 hex digits>".
Result<std::string> NewTag();

// This process's network namespace identity ("" where there is none).
std::string CurrentNetns();
// The identity of this boot of the machine ("" when it cannot be read).
std::string CurrentBoot();
// Whether this process runs in the host's own network namespace (the one
// of process 1; on a system without namespaces, always).
bool InHostNetns();
// Whether a namespace with that identity still exists somewhere.
bool NetnsExists(const std::string& id);

}  // namespace wux::journal
