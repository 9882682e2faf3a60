#include "journal/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/sys.hpp"

namespace wux::journal {

namespace {

constexpr size_t kMaxJournal = 1 << 20;  // a run writes a few dozen lines
constexpr const char* kSuffix = ".journal";

bool hasSuffix(const std::string& s, const std::string& suf) {
  return s.size() > suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = PathError("fsync", dir, errno);
  ::close(fd);
  return err;
}

std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The state folder must not be writable by anyone but us: whoever can write
// there could plant a journal that a root run then replays.
Error checkDir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("wux: 状态目录 {} 不是目录", dir);
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return Errorf("wux: 状态目录 {} 的属主或权限不安全(应属于本用户且只有本用户可写)", dir);
  return {};
}

Error readAll(int fd, const std::string& path, std::string& out) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("wux: 日志 {} 不是普通文件", path);
  if (st.st_uid != ::geteuid()) return Errorf("wux: 日志 {} 的属主不对", path);
  if (static_cast<size_t>(st.st_size) > kMaxJournal) return Errorf("wux: 日志 {} 太大", path);
  out.clear();
  char buf[8192];
  if (::lseek(fd, 0, SEEK_SET) < 0) return PathError("lseek", path, errno);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxJournal) return Errorf("wux: 日志 {} 太大", path);
  }
  return {};
}

struct Parsed {
  Header header;
  std::vector<Record> pending;
  size_t complete = 0;  // bytes up to the last line feed
};

// Complete lines only: a last line without its line feed was being written
// when the run died, before the change it describes was made.
Result<Parsed> parse(const std::string& text, const std::string& path) {
  Parsed p;
  bool haveHeader = false;
  std::vector<Record> records;
  std::vector<uint64_t> done;
  size_t line = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    ++line;
    auto v = ParseJSON(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    p.complete = pos;
    auto bad = [&] { return Errorf("wux: 日志 {} 第 {} 行无法解析", path, line); };
    if (!v || !v->is_object()) return bad();
    if (!haveHeader) {
      auto ver = GetInt(*v, "wux_journal", "journal");
      auto pid = GetInt(*v, "pid", "journal");
      auto ns = GetString(*v, "netns", "journal");
      auto started = GetInt(*v, "started", "journal");
      auto boot = GetString(*v, "boot", "journal");
      auto host = GetBool(*v, "host", "journal");
      if (!ver || !*ver || **ver != 1 || !pid || !*pid || !ns || !started || !boot || !host) return bad();
      p.header = Header{**pid, ns->value_or(""), started->value_or(0), boot->value_or(""), host->value_or(false)};
      haveHeader = true;
      continue;
    }
    if (auto d = GetUint(*v, "done", "journal"); d && *d) {
      done.push_back(**d);
      continue;
    }
    auto seq = GetUint(*v, "seq", "journal");
    auto op = GetString(*v, "op", "journal");
    const Json* args = Member(*v, "args");
    if (!seq || !*seq || !op || !*op || (*op)->empty() || (args && !args->is_object())) return bad();
    records.push_back(Record{**seq, **op, args ? *args : Json::object()});
  }
  if (!haveHeader) return Errorf("wux: 日志 {} 没有开头", path);
  for (auto& r : records) {
    bool isDone = false;
    for (uint64_t d : done) isDone = isDone || d == r.seq;
    if (!isDone) p.pending.push_back(std::move(r));
  }
  return p;
}

std::vector<std::string> listJournals(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (hasSuffix(name, kSuffix)) out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

int openJournal(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

Result<std::string> NewTag() {
  uint8_t rnd[6];
  if (Error err = sys::RandomBytes(rnd, sizeof rnd)) return err;
  std::string tag = fmt::format("{}-", ::getpid());
  for (uint8_t b : rnd) tag += fmt::format("{:02x}", b);
  return tag;
}

Result<std::unique_ptr<Journal>> Journal::Create(const std::string& dir, const std::string& tag) {
  if (Error err = sys::MkdirAll(dir, 0700)) return Errorf("wux: 建状态目录失败: {}", W(err));
  if (Error err = checkDir(dir)) return err;
  std::string name = tag;
  if (name.empty()) {
    auto t = NewTag();
    if (!t) return t.error();
    name = *t;
  }
  std::unique_ptr<Journal> j(new Journal());
  j->path_ = fmt::format("{}/{}{}", dir, name, kSuffix);
  j->fd_ = ::open(j->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (j->fd_ < 0) return Errorf("wux: 建日志失败: {}", W(PathError("open", j->path_, errno)));
  if (::flock(j->fd_, LOCK_EX | LOCK_NB) != 0) return Errorf("wux: 锁日志失败: {}", W(PathError("flock", j->path_, errno)));
  OrderedJson h;
  h["wux_journal"] = 1;
  h["pid"] = static_cast<int64_t>(::getpid());
  h["netns"] = CurrentNetns();
  h["started"] = static_cast<int64_t>(std::time(nullptr));
  h["boot"] = CurrentBoot();
  h["host"] = InHostNetns();
  if (Error err = j->appendLine(DumpCompact(h))) return err;
  if (Error err = syncDir(dir)) return err;
  return j;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);  // the file stays: the next run repairs
}

Error Journal::appendLine(const std::string& line) {
  if (fd_ < 0) return Error("wux: 日志已关闭");
  if (Error err = sys::WriteAll(fd_, line + "\n")) return Errorf("wux: 写日志失败: {}", W(err));
  if (::fsync(fd_) != 0) return Errorf("wux: 写日志失败: {}", W(PathError("fsync", path_, errno)));
  return {};
}

Result<uint64_t> Journal::Add(const std::string& op, Json args) {
  const uint64_t seq = next_;
  OrderedJson line;
  line["seq"] = seq;
  line["op"] = op;
  line["args"] = OrderedJson::parse(args.dump());
  if (Error err = appendLine(DumpCompact(line))) return err;
  ++next_;
  pending_.insert(seq);
  return seq;
}

Error Journal::Done(uint64_t seq) {
  OrderedJson line;
  line["done"] = seq;
  if (Error err = appendLine(DumpCompact(line))) return err;
  pending_.erase(seq);
  return {};
}

std::string Journal::Dir() const { return dirOf(path_); }

std::string Journal::Tag() const {
  std::string base = path_.substr(path_.find_last_of('/') + 1);
  return base.substr(0, base.size() - std::string(kSuffix).size());
}

Error Journal::Finish() {
  if (fd_ < 0) return {};
  Error err;
  if (::unlink(path_.c_str()) != 0) err = PathError("unlink", path_, errno);
  ::close(fd_);
  fd_ = -1;
  (void)syncDir(dirOf(path_));
  return err;
}

Leftover::~Leftover() {
  if (fd_ >= 0) ::close(fd_);
}

Leftover::Leftover(Leftover&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(o.fd_),
      header_(std::move(o.header_)),
      pending_(std::move(o.pending_)),
      complete_(o.complete_),
      trimmed_(o.trimmed_) {
  o.fd_ = -1;
}

Error Leftover::Done(uint64_t seq) {
  if (fd_ < 0) return Error("wux: 日志已关闭");
  // A last line cut short by the crash goes first, or the mark would be
  // glued to it and the file would no longer read.
  if (!trimmed_) {
    if (::ftruncate(fd_, static_cast<off_t>(complete_)) != 0) return PathError("truncate", path_, errno);
    trimmed_ = true;
  }
  if (::lseek(fd_, 0, SEEK_END) < 0) return PathError("lseek", path_, errno);
  OrderedJson line;
  line["done"] = seq;
  if (Error err = sys::WriteAll(fd_, DumpCompact(line) + "\n")) return Errorf("wux: 写日志失败: {}", W(err));
  if (::fsync(fd_) != 0) return PathError("fsync", path_, errno);
  return {};
}

Error Leftover::Remove() {
  Error err;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) err = PathError("unlink", path_, errno);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return err;
}

struct Scanner {
  static Result<ScanResult> scan(const std::string& dir) {
    ScanResult res;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return res;
      return PathError("stat", dir, errno);
    }
    if (Error err = checkDir(dir)) return err;
    const std::string self = CurrentNetns();
    const std::string boot = CurrentBoot();
    const bool host = InHostNetns();
    for (const std::string& path : listJournals(dir)) {
      int fd = openJournal(path);
      if (fd < 0) {
        res.unreadable.emplace_back(path, PathError("open", path, errno));
        continue;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        ++res.live;
        continue;
      }
      std::string text;
      Result<Parsed> p = Error();
      if (Error err = readAll(fd, path, text)) {
        p = err;
      } else {
        p = parse(text, path);
      }
      if (!p) {
        ::close(fd);
        res.unreadable.emplace_back(path, p.error());
        continue;
      }
      bool ours = p->header.netns == self;
      bool exists = ours || NetnsExists(p->header.netns);
      // An earlier boot's namespaces are all gone, whatever their numbers
      // say now; its host namespace's changes are the host's now.
      if (!p->header.boot.empty() && p->header.boot != boot) {
        ours = p->header.host && host;
        exists = ours;
      }
      if (!ours && exists) {
        ::close(fd);  // another namespace's: its own runs repair it
        continue;
      }
      Leftover l;
      l.path_ = path;
      l.fd_ = fd;
      l.header_ = p->header;
      l.pending_ = std::move(p->pending);
      l.complete_ = p->complete;
      (ours ? res.ours : res.gone).push_back(std::move(l));
    }
    return res;
  }
};

Result<ScanResult> Scan(const std::string& dir) { return Scanner::scan(dir); }

Result<std::vector<Record>> LiveRecords(const std::string& dir, const std::string& op, const std::string& self) {
  std::vector<Record> out;
  const std::string ns = CurrentNetns();
  for (const std::string& path : listJournals(dir)) {
    if (path == self) continue;
    int fd = openJournal(path);
    if (fd < 0) continue;
    const bool live = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    std::string text;
    Result<Parsed> p = Error("skip");
    if (live && !readAll(fd, path, text)) p = parse(text, path);
    ::close(fd);
    if (!p || p->header.netns != ns) continue;
    for (auto& r : p->pending)
      if (op.empty() || r.op == op) out.push_back(r);
  }
  return out;
}

}  // namespace wux::journal
