// Safe reading and writing of the configuration folder's files.
#include "identity/configfile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace wux::identity {

namespace {

Error marked(const Kind& kind, std::string text) { return Error::Marked(kind, Error(std::move(text))); }

// The owner must be root or the folder's owner: anybody else could have put
// the file there only through a folder they should not be able to write.
Error checkOwner(const std::string& path, const struct stat& st) {
  if (st.st_uid == 0) return {};
  const std::string dir = DirOf(path);
  struct stat dst;
  if (stat(dir.c_str(), &dst) != 0) return PathError("stat", dir, errno);
  if (st.st_uid == dst.st_uid) return {};
  return marked(ErrFileOwner, fmt::format("{} 的属主是 uid {},应当是 root 或目录的属主 uid {},请用 chown 改正", path,
                                          st.st_uid, dst.st_uid));
}

Error tooLarge(const std::string& path, size_t max) {
  return marked(ErrFileSize, fmt::format("{} 超过 {} 字节,不是 wux 写的文件,请检查或删掉它", path, max));
}

Result<std::string> readCapped(int fd, const std::string& path, size_t maxSize) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > maxSize) return tooLarge(path, maxSize);
  }
}

}  // namespace

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> ReadConfigFile(const std::string& path, size_t maxSize,
                                   const std::function<Error(const struct stat&)>& check) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (S_ISLNK(st.st_mode)) return marked(ErrFileLink, fmt::format("{} 是符号链接,请换成普通文件", path));
  if (check) {
    if (Error err = check(st)) return err;
  }
  // Not opened at all: opening a FIFO blocks, opening a device may act.
  if (!S_ISREG(st.st_mode)) return marked(ErrFileType, fmt::format("{} 不是普通文件,请换成普通文件", path));
  if (Error err = checkOwner(path, st)) return err;
  if ((st.st_mode & 022) != 0) {
    return marked(ErrFileMode,
                  fmt::format("{} 组或其他用户可写(是 {:#o}),请执行 chmod go-w {}", path, st.st_mode & 0777, path));
  }
  if (static_cast<uintmax_t>(st.st_size) > maxSize) return tooLarge(path, maxSize);

  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return marked(ErrFileLink, fmt::format("{} 是符号链接,请换成普通文件", path));
    return PathError("open", path, errno);
  }
  struct stat now;
  Error err;
  if (fstat(fd, &now) != 0) {
    err = PathError("stat", path, errno);
  } else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode)) {
    err = marked(ErrFileType, fmt::format("{} 在读取时被换掉了,请重试", path));
  }
  Result<std::string> content = err ? Result<std::string>(err) : readCapped(fd, path, maxSize);
  close(fd);
  return content;
}

Result<Json> ParseConfigJSON(std::string_view content) {
  try {
    return Json::parse(content.begin(), content.end());
  } catch (const Json::parse_error& e) {
    // The reader's own message quotes what it read last: only the place is
    // passed on.
    const size_t end = std::min<size_t>(e.byte, content.size());
    size_t line = 1, col = 0;
    for (size_t i = 0; i < end; ++i) {
      if (content[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return Errorf("json: syntax error at line {}, column {}", line, std::max<size_t>(col, 1));
  } catch (const Json::exception&) {
    return Error("json: unreadable document");
  }
}

Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirOf(dir);
  if (parent != dir) {
    if (Error err = MkdirAll(parent)) return err;
  }
  if (mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, errno);
  }
  auto owner = OwnerForNewFiles(parent);
  if (!owner) return owner.error();
  if (!*owner) return {};
  // Through a descriptor opened without following links: whoever owns the
  // parent could have swapped the new folder for a link by now.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Error err;
  if (fchown(fd, (*owner)->uid, (*owner)->gid) != 0) err = PathError("chown", dir, errno);
  close(fd);
  return err;
}

Result<std::optional<Owner>> OwnerForNewFiles(const std::string& dir) {
  if (geteuid() != 0) return std::optional<Owner>();
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return PathError("stat", dir, errno);
  if (st.st_uid == 0) return std::optional<Owner>();
  return std::optional<Owner>(Owner{st.st_uid, st.st_gid});
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) {
  TempFile t;
  t.path = dir + "/" + std::string(prefix) + "XXXXXX.tmp";
  // mkostemps opens with O_CREAT|O_EXCL: never an existing file, never
  // through a link; the mode is 0600.
  t.fd = mkostemps(t.path.data(), 4, O_CLOEXEC);
  if (t.fd < 0) return PathError("open", t.path, errno);
  return t;
}

Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Error err;
  // Some file systems cannot sync a folder (EINVAL): nothing more to do there.
  if (fsync(fd) != 0 && errno != EINVAL) err = PathError("sync", dir, errno);
  close(fd);
  return err;
}

Result<DirLock> DirLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  bool created = true;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ELOOP) return marked(ErrFileLink, fmt::format("{} 是符号链接,请删掉它", path));
    return PathError("open", path, errno);
  }
  DirLock lock(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return marked(ErrFileType, fmt::format("{} 不是普通文件,请删掉它", path));
  if (created) {
    auto owner = OwnerForNewFiles(DirOf(path));
    if (!owner) return owner.error();
    if (*owner && fchown(fd, (*owner)->uid, (*owner)->gid) != 0) return PathError("chown", path, errno);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return PathError("flock", path, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return marked(ErrFileBusy, fmt::format("{} 被另一个 wux 锁住,请稍后再试", path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lock;
}

DirLock::~DirLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace wux::identity
