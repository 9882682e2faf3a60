// The peer store: the JSON list of friends this machine has paired with.
//
// A Store remembers the file it was opened from and the records given to
// Add since. Save takes the folder's lock file, reads the file again,
// applies those records to what it holds now and writes the result, so two
// processes saving at once both keep their records. Add and Save hold the
// store's lock for their whole run, so several threads may share one store.
// Peers may be read without the lock when only one thread uses the store;
// changes made to Peers other than through Add are not saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "identity/identity.hpp"

namespace wux::peers {

// A point in time together with the UTC offset in effect where it was taken,
// so that it is written back with the same zone. Whole seconds are kept in
// 64 bits (any year of RFC 3339 fits); the default value is the zero time,
// 0001-01-01T00:00:00Z, which stands for "never".
struct Time {
  std::chrono::sys_seconds Seconds = kZeroSeconds;
  int32_t Nanos = 0;   // 0 .. 999999999
  int32_t Offset = 0;  // seconds east of UTC

  static constexpr std::chrono::sys_seconds kZeroSeconds{
      std::chrono::sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};

  // The current time with the local zone's offset.
  static Time Now();
  // A system clock reading with the local zone's offset at that instant.
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return Seconds == kZeroSeconds && Nanos == 0; }
  // The instant on the system clock (saturates outside its range).
  std::chrono::system_clock::time_point TimePoint() const;
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z"
  // when the offset is zero.
  std::string Format() const;
  // Same instant (offsets may differ).
  bool Equal(const Time& o) const { return Seconds == o.Seconds && Nanos == o.Nanos; }
  friend bool operator==(const Time&, const Time&) = default;
};

// Parses RFC 3339 text with any offset ("Z", "z" or ±hh:mm).
Result<Time> ParseTime(std::string_view text);

struct Peer {
  std::string Name;
  identity::Key PubKey;   // rebuilt from PubKeyB64 by Open; zero when that did not parse
  std::string PubKeyB64;  // "pub_key"; Save rewrites it from PubKey
  std::string PeerID;     // the peer's fingerprint; the identity of the record
  bool ShareExit = false;
  Time AddedAt;
  Time LastSeen;          // zero: never seen
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  // "rendezvous": the rendezvous service the pair met at when pairing,
  // where they meet again without a code; written only when known, so
  // files of older versions read and write as before.
  std::string Rendezvous;
};

// The one record that arg names: its PeerID (the fingerprint, letters in
// any case) or its name. An unknown name, and a name that several records
// carry, fail with a message that lists what the store holds or what
// matched.
Result<Peer> Find(const std::vector<Peer>& peers, std::string_view arg);

class Store {
 public:
  Store() = default;
  explicit Store(std::string path) : path_(std::move(path)) {}
  Store(Store&& o) noexcept;
  Store& operator=(Store&& o) noexcept;

  // Replaces the first record with the same PeerID in place, or appends.
  // Changes memory only; Save applies it to the file.
  void Add(const Peer& p);
  // Drops the record with this PeerID (none: nothing). Changes memory
  // only; Save applies it to the file, after the Adds made before it.
  void Remove(const std::string& peerID);
  // Under the lock file "<path>.lock" (waiting at most 5 s for another
  // writer): reads the file as it is now (a file that does not read or
  // parse is left alone and its error returned), applies every Add since
  // the last Save and every Remove in their order, writes a new temporary file "<path>.XXXXXX.tmp" (mode
  // 0600, fsync), renames it over the path and syncs the folder. Peers then
  // holds what was written. The folder is created 0700 when missing; run as
  // root in another user's folder, the files get that user as owner.
  Error Save();

  const std::string& path() const { return path_; }

  std::vector<Peer> Peers;

 private:
  std::mutex mu_;
  std::string path_;
  struct Change {
    Peer peer;
    bool remove = false;  // true: drop peer.PeerID
  };
  std::vector<Change> pending_;  // Add()ed or Remove()d since the last Save
};

// Reads the store at path. A missing file gives an empty store; any other
// read error and the JSON reader's errors are returned as they are. A peer
// whose "pub_key" does not parse loads with a zero PubKey and no error.
// The file must be a regular file (never read through a symbolic link) of
// root or the folder's owner, not writable by group or others, and at most
// kFileMax bytes. JSON errors name the place, never the text found there.
Result<Store> Open(const std::string& path);
inline constexpr size_t kFileMax = 1024 * 1024;

// The file's content read into a store for path, and the content Save
// writes for a list of peers.
Result<Store> decodeStore(std::string_view content, const std::string& path);
Result<std::string> encodeStore(const std::vector<Peer>& peers);

}  // namespace wux::peers
