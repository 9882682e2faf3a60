// Replacing the resolver file and putting it back. The file is often a
// symlink (to systemd-resolved's or resolvconf's copy): it is replaced by a
// file of ours and the link itself is restored, never written through. A
// file that is a mount point (a bind mount, as `ip netns exec` makes) cannot
// be renamed over, so it is rewritten in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "guard/system.hpp"

namespace wux::guard {

namespace {

constexpr size_t kMaxResolvConf = 64 * 1024;

Error sysErr(const std::string& what, int e) { return Errorf("wux: {}: {}", what, std::strerror(e)); }

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string tempName(const std::string& path) {
  return fmt::format("{}/.{}.wux-{}", dirOf(path), path.substr(path.rfind('/') + 1), ::getpid());
}

Error writeFd(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysErr("写入 " + path + " 失败", errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return sysErr("写入 " + path + " 失败", errno);
  return {};
}

// Writes a whole new file at path: a temporary file renamed over it, or,
// where path is a mount point, the same file rewritten in place.
Error replaceFile(const std::string& path, const std::string& text, mode_t mode, int uid = -1, int gid = -1) {
  const std::string tmp = tempName(path);
  (void)::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) return sysErr("无法创建 " + tmp, errno);
  Error err = writeFd(fd, text, tmp);
  if (!err && ::fchmod(fd, mode & 07777) != 0) err = sysErr("无法设置 " + tmp + " 的权限", errno);
  if (!err && uid >= 0 && ::fchown(fd, uid, gid) != 0) err = sysErr("无法设置 " + tmp + " 的属主", errno);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) == 0) return {};
  const int renameErr = errno;
  (void)::unlink(tmp.c_str());
  if (err) return err;
  if (renameErr != EBUSY) return sysErr("无法替换 " + path, renameErr);
  fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysErr("无法改写 " + path, errno);
  err = writeFd(fd, text, path);
  ::close(fd);
  return err;
}

Error replaceWithLink(const std::string& path, const std::string& target) {
  const std::string tmp = tempName(path);
  (void)::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return sysErr("无法创建链接 " + tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    (void)::unlink(tmp.c_str());
    return sysErr("无法还原链接 " + path, e);
  }
  return {};
}

Result<std::string> readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysErr("读不了 " + path, errno);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return sysErr("读不了 " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxResolvConf) {
      ::close(fd);
      return Errorf("wux: {} 太大(超过 {} 字节),不像是解析器配置,不去改它", path, kMaxResolvConf);
    }
  }
  ::close(fd);
  return out;
}

constexpr std::string_view kMarker =
    "# wux: DNS goes through the friend while joined; the original comes back when wux ends\n";

// The file shows what wux wrote: this run's text, or another run's.
Result<bool> showsOurs(const std::string& path, const std::string& wrote) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return sysErr("读不了 " + path, errno);
  }
  if (!S_ISREG(st.st_mode)) return false;
  auto now = readSmall(path);
  if (!now) return false;
  return *now == wrote || now->starts_with(kMarker);
}

}  // namespace

std::string resolvConfText(const Addr& server) { return fmt::format("{}nameserver {}\n", kMarker, server); }

Result<Change> resolvConfChange(const std::string& path, const std::string& text) {
  Change c{"resolv-conf", {{"path", path}}};
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return sysErr("读不了 " + path, errno);
    c.args["was"] = "absent";
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return sysErr("读不了链接 " + path, errno);
    target.resize(static_cast<size_t>(n));
    if (!ValidUTF8(target)) return Errorf("wux: {} 指向的路径不是 UTF-8 文本,不去改它", path);
    c.args["was"] = "link";
    c.args["target"] = target;
  } else if (S_ISREG(st.st_mode)) {
    auto content = readSmall(path);
    if (!content) return content.error();
    if (!ValidUTF8(*content)) return Errorf("wux: {} 不是 UTF-8 文本,不去改它", path);
    c.args["was"] = "file";
    c.args["content"] = *content;
    c.args["mode"] = static_cast<int>(st.st_mode & 07777);
    c.args["uid"] = static_cast<int>(st.st_uid);
    c.args["gid"] = static_cast<int>(st.st_gid);
  } else {
    return Errorf("wux: {} 既不是文件也不是链接,不去改它", path);
  }
  c.args["wrote"] = text;
  return c;
}

Error applyResolvConf(const Change& c) {
  const std::string path = c.args.value("path", "");
  if (path.empty()) return Error("wux: 解析器配置的记录不完整");
  return replaceFile(path, c.args.value("wrote", ""), 0644);
}

// Puts the original back only while the file is still one wux wrote: one
// that something else has written since (a DHCP client, the network
// manager) is newer than the original and stays.
Error undoResolvConf(const Change& c) {
  const std::string path = c.args.value("path", "");
  const std::string was = c.args.value("was", "");
  if (path.empty() || was.empty()) return Error("wux: 解析器配置的记录不完整");
  auto ours = showsOurs(path, c.args.value("wrote", ""));
  if (!ours) return ours.error();
  if (!*ours) return {};
  if (was == "link") return replaceWithLink(path, c.args.value("target", ""));
  if (was == "absent") {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysErr("无法删除 " + path, errno);
    return {};
  }
  return replaceFile(path, c.args.value("content", ""), static_cast<mode_t>(c.args.value("mode", 0644)),
                     c.args.value("uid", -1), c.args.value("gid", -1));
}

bool sameResolvConf(const Change& a, const Change& b) {
  return a.op == "resolv-conf" && b.op == "resolv-conf" && a.args.value("path", "") == b.args.value("path", "") &&
         !a.args.value("path", "").empty();
}

void adoptResolvConfOriginal(Change& mine, const Change& held) {
  for (const char* k : {"was", "target", "content", "mode", "uid", "gid"}) {
    mine.args.erase(k);
    if (const Json* v = Member(held.args, k)) mine.args[k] = *v;
  }
}

Error handOverResolvConf(const Change& held) {
  const std::string path = held.args.value("path", "");
  const std::string text = held.args.value("wrote", "");
  if (path.empty() || !std::string_view(text).starts_with(kMarker)) return Error("wux: 解析器配置的记录不完整");
  auto ours = showsOurs(path, text);
  if (!ours) return ours.error();
  if (!*ours) return {};
  return replaceFile(path, text, 0644);
}

}  // namespace wux::guard
