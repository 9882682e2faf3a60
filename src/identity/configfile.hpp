// Files of the configuration folder (the identity and the peer list), read
// and written so that nobody else who can write into the folder, or into a
// folder above it, can steer wux: no final symbolic link is followed, only
// regular files of the folder's owner (or root) that group and others
// cannot write are read, their size is capped before reading, temporary
// files are new files with unique names, a rename is followed by a sync of
// the folder, and read-modify-write cycles hold a lock file of the folder.
//
// Functions block on the file system only (LockDir waits a bounded time);
// they share no state and may run on any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace wux::identity {

// Markers of what ReadConfigFile refused; the error's own text names the
// path and what to do, and callers add their package's prefix.
inline const Kind ErrFileLink{"符号链接"};
inline const Kind ErrFileType{"不是普通文件"};
inline const Kind ErrFileOwner{"属主不对"};
inline const Kind ErrFileMode{"组或其他用户可写"};
inline const Kind ErrFileSize{"文件过大"};
inline const Kind ErrFileBusy{"文件被锁住"};

// The folder part of a path ("." when it has none).
std::string DirOf(const std::string& path);

// Reads a small file of the configuration folder. The status is taken
// without following a final symbolic link; a failure of that query is
// returned unwrapped (so IsNotExist works). Then, in this order: a symbolic
// link is refused; `check` (may be empty) sees the status first, so the
// caller decides about folders and modes; anything but a regular file is
// refused without being opened; the owner must be root or the owner of the
// folder; the size must be at most maxSize. The file is then opened without
// following links and without blocking, and must still be the same file.
Result<std::string> ReadConfigFile(const std::string& path, size_t maxSize,
                                   const std::function<Error(const struct stat&)>& check);

// Parses a configuration file's JSON. A syntax error names only the line
// and column: never the text around it, which may be part of a key.
Result<Json> ParseConfigJSON(std::string_view content);

// Creates dir and its missing parents with mode 0700. When this process
// runs as root, each folder it creates gets the owner of the folder it was
// created in, so a run as root in a user's folder leaves that user's files.
Error MkdirAll(const std::string& dir);

// The owner that new files in dir get: the folder's owner when this process
// runs as root and the folder belongs to another user; none otherwise.
struct Owner {
  uid_t uid;
  gid_t gid;
};
Result<std::optional<Owner>> OwnerForNewFiles(const std::string& dir);

// A new, empty temporary file in dir named prefix + random + ".tmp",
// created exclusively (an existing file or link of that name is never
// opened) with mode 0600, close-on-exec.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix);

// Writes all of data to fd (retrying short writes and EINTR).
Error WriteAll(int fd, const std::string& path, std::string_view data);

// Flushes the folder itself, so that a rename or link in it survives a crash.
Error SyncDir(const std::string& dir);

// An exclusive lock on the lock file at path (created 0600, never through a
// symbolic link), held until destruction. Waits at most `wait` for another
// holder, then fails with ErrFileBusy.
class DirLock {
 public:
  static Result<DirLock> Acquire(const std::string& path, std::chrono::milliseconds wait);
  DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirLock& operator=(DirLock&&) = delete;
  DirLock(const DirLock&) = delete;
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace wux::identity
