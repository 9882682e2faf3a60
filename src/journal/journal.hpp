// The journal of a run's system changes, so that a run that dies without
// unwinding (SIGKILL, a crash, the OOM killer) can be repaired by the next.
//
// One file per run in the state folder (/run/wux on Linux, /var/run/wux on
// macOS; the caller passes it), root-owned, 0600, locked (flock) for as
// long as the run lives. It holds a header (process id, the network
// namespace's identity, start time) and then one JSON line per change:
// the record of how to undo it, written and flushed *before* the change,
// so a crash between the two leaves an undo that is harmless to replay.
// A change that turns out not to have been made, or that has been undone,
// gets a "done" line. A clean unwind removes the file.
//
// The next run finds the journals of its own namespace whose lock is free
// (the owner is gone: the lock, not the process id, decides, since ids are
// reused), and replays their pending records last-first. What the records
// mean is the business of the packages that wrote them (the tunnel's
// backends): this file only keeps them.
//
// A Journal is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
};

class Journal {
 public:
  // Creates a new journal in dir (made 0700 when missing) and locks it.
  static Result<std::unique_ptr<Journal>> Create(const std::string& dir);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends the undo record of a change about to be made and flushes it to
  // disk. Returns its sequence number.
  Result<uint64_t> Add(const std::string& op, Json args);
  // The change of record seq was undone (or never made).
  Error Done(uint64_t seq);
  // The clean end of the run: removes the file and drops the lock.
  Error Finish();
  const std::string& path() const { return path_; }

 private:
  Journal() = default;
  Error appendLine(const std::string& line);

  std::string path_;
  int fd_ = -1;
  uint64_t next_ = 1;
};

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
  // Replay is over (whatever its outcome): remove the file.
  Error Remove();

 private:
  friend struct Scanner;
  Leftover() = default;
  std::string path_;
  int fd_ = -1;
  Header header_;
  std::vector<Record> pending_;
};

struct ScanResult {
  std::vector<Leftover> ours;                          // this namespace, owner gone
  std::vector<std::string> goneNamespaces;             // journals of namespaces that no longer exist (removed)
  std::vector<std::pair<std::string, Error>> unreadable;  // reported and left in place
  size_t live = 0;                                     // journals whose owner still runs
};

// Looks through dir (a missing folder is empty).
Result<ScanResult> Scan(const std::string& dir);

// The pending records of a given op in the journals of other live runs of
// this namespace (for changes that several runs share, such as the
// forwarding setting). `self` is the caller's own journal path, skipped.
Result<std::vector<Record>> LiveRecords(const std::string& dir, const std::string& op, const std::string& self);

// This process's network namespace identity ("" where there is none).
std::string CurrentNetns();
// Whether a namespace with that identity still exists somewhere.
bool NetnsExists(const std::string& id);

}  // namespace wux::journal
