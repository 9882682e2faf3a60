// The identity file: loading with its permission and consistency checks, and
// the crash-safe writer (temporary file, fsync, rename).
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "identity/identity.hpp"

namespace wux::identity {

namespace {

constexpr std::string_view kWhere = "identity.identityFile";

void wipeString(std::string& s) { sodium_memzero(s.data(), s.size()); }

// The folder part of a path ("." when it has none).
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0700 for the folders it creates.
Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(dir.substr(0, slash))) return err;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

Error writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(fmt::format("write {}: {}", path, std::strerror(errno)), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

struct IdentityFile {
  int64_t Version = 0;
  std::string Name;
  std::string PrivateKey;
  std::string PublicKey;
  ~IdentityFile() { wipeString(PrivateKey); }
};

Result<std::optional<std::string>> takeString(Json& obj, std::string_view name) {
  auto v = GetString(obj, name, kWhere);
  if (!v) return v;
  // The JSON value holds the key text too: wipe it once copied out.
  if (Json* m = const_cast<Json*>(Member(obj, name)); m && m->is_string()) wipeString(m->get_ref<std::string&>());
  return v;
}

Error parseIdentityFile(std::string& content, IdentityFile& f) {
  auto j = ParseJSON(content);
  wipeString(content);
  if (!j) return j.error();
  auto wipeAll = Defer([&] {
    if (!j->is_object()) return;
    for (auto& [k, v] : j->items()) {
      if (v.is_string()) wipeString(v.get_ref<std::string&>());
    }
  });
  if (Error err = RequireObject(*j, kWhere)) return err;
  auto version = GetInt(*j, "version", kWhere);
  if (!version) return version.error();
  auto name = takeString(*j, "name");
  if (!name) return name.error();
  auto priv = takeString(*j, "private_key");
  if (!priv) return priv.error();
  auto pub = takeString(*j, "public_key");
  if (!pub) return pub.error();
  f.Version = version->value_or(0);
  f.Name = name->value_or("");
  f.PrivateKey = priv->value_or("");
  if (priv->has_value()) wipeString(**priv);
  f.PublicKey = pub->value_or("");
  return {};
}

}  // namespace

Error checkPerm(const std::string& path, unsigned mode) {
  if ((mode & 0177) == 0) return {};
  return Errorf("{}: {} 是 {:#o},应当是 {:#o}", W(ErrPermTooOpen), path, mode & 0777, 0600);
}

Result<Identity> Load(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Errorf("{}: {} 是目录", W(ErrIdentityFormat), path);
  if (Error err = checkPerm(path, st.st_mode)) return err;
  std::string content;
  if (!ReadFile(path, content)) return PathError("read", path, errno);

  IdentityFile f;
  if (Error err = parseIdentityFile(content, f)) {
    return Errorf("{}: 不是合法 JSON: {}", W(ErrIdentityFormat), err);
  }
  if (f.Version != 1) return Errorf("{}: 版本是 {},本程序只认 {}", W(ErrIdentityFormat), f.Version, 1);
  if (TrimSpace(f.PrivateKey).empty()) return Errorf("{}: 缺少 private_key", W(ErrIdentityFormat));
  auto priv = ParseKey(f.PrivateKey);
  if (!priv) return Errorf("{}: private_key 无效: {}", W(ErrIdentityFormat), W(priv.error()));
  Identity id;
  id.Private = *priv;
  priv->Wipe();
  auto pub = publicFromPrivate(id.Private);
  if (!pub) return Errorf("{}: {}", W(ErrIdentityFormat), W(pub.error()));
  if (auto stored = TrimSpace(f.PublicKey); !stored.empty()) {
    auto k = ParseKey(stored);
    if (!k) return Errorf("{}: public_key 无效: {}", W(ErrIdentityFormat), W(k.error()));
    if (*k != *pub) return Errorf("{}: 文件可能被改过", W(ErrKeyMismatch));
  }
  id.Public = *pub;
  id.Name = f.Name;
  return id;
}

Error Identity::Save(const std::string& path) const {
  if (Private.IsZero()) return Errorf("{}: 私钥为空,没有东西可存", W(ErrZeroKey));
  auto pub = publicFromPrivate(Private);
  if (!pub) return pub.error();
  if (!Public.IsZero() && Public != *pub) return Errorf("{}: 拒绝保存", W(ErrKeyMismatch));

  std::string privText = Private.String();
  OrderedJson doc;
  doc["version"] = 1;
  doc["name"] = Name;
  doc["private_key"] = privText;
  doc["public_key"] = pub->String();
  wipeString(privText);
  std::string content = DumpIndented(doc);
  wipeString(doc["private_key"].get_ref<std::string&>());
  content += '\n';
  auto wipeContent = Defer([&] { wipeString(content); });

  const std::string dir = dirOf(path);
  if (Error err = mkdirAll(dir)) return Errorf("wux/identity: 建目录 {} 失败: {}", dir, W(err));

  std::string tmp = dir + "/.wux-identity-XXXXXX.tmp";
  int fd = mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (fd < 0) return Errorf("wux/identity: 建临时文件失败: {}", W(PathError("open", tmp, errno)));
  auto removeTmp = Defer([&] { unlink(tmp.c_str()); });

  // After creation every failure closes the file first (errno read before).
  auto closeWith = [&](std::string_view op) {
    Error err = PathError(op, tmp, errno);
    close(fd);
    return err;
  };
  if (fchmod(fd, 0600) != 0) return Errorf("wux/identity: 设置 {} 权限失败: {}", tmp, W(closeWith("chmod")));
  if (Error err = writeAll(fd, tmp, content)) {
    close(fd);
    return Errorf("wux/identity: 写 {} 失败: {}", tmp, W(err));
  }
  if (fsync(fd) != 0) return Errorf("wux/identity: 同步 {} 失败: {}", tmp, W(closeWith("sync")));
  if (close(fd) != 0) return Errorf("wux/identity: 关闭 {} 失败: {}", tmp, W(PathError("close", tmp, errno)));
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return Errorf("wux/identity: 落盘 {} 失败: {}", path, W(PathError("rename " + tmp, path, errno)));
  }
  return {};
}

}  // namespace wux::identity
