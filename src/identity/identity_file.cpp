// The identity file: loading with its ownership, permission, size and
// consistency checks, and the crash-safe writer (temporary file, fsync, a
// link that never replaces an existing identity, sync of the folder).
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
#include "identity/configfile.hpp"
#include "identity/identity.hpp"

namespace wux::identity {

namespace {

constexpr std::string_view kWhere = "identity.identityFile";

void wipeString(std::string& s) { sodium_memzero(s.data(), s.size()); }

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
  auto j = ParseConfigJSON(content);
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
  auto content = ReadConfigFile(path, kIdentityFileMax, [&](const struct stat& st) -> Error {
    if (S_ISDIR(st.st_mode)) return Errorf("{}: {} 是目录", W(ErrIdentityFormat), path);
    return checkPerm(path, st.st_mode);
  });
  if (!content) {
    const Error& err = content.error();
    if (Is(err, ErrFileOwner)) return Errorf("{}: {}", W(ErrPermTooOpen), W(err));
    if (Is(err, ErrFileLink) || Is(err, ErrFileType) || Is(err, ErrFileSize)) {
      return Errorf("{}: {}", W(ErrIdentityFormat), W(err));
    }
    return err;
  }
  auto id = decodeIdentity(*content);
  if (!id) return id.error();
  if (Error err = ValidateName(id->Name)) {
    return Errorf("{}: name 不能用: {},请在 {} 里改正", W(ErrIdentityFormat), err, path);
  }
  return id;
}

Result<Identity> decodeIdentity(std::string& content) {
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

Result<std::string> encodeIdentity(const Identity& id) {
  if (id.Private.IsZero()) return Errorf("{}: 私钥为空,没有东西可存", W(ErrZeroKey));
  auto pub = publicFromPrivate(id.Private);
  if (!pub) return pub.error();
  if (!id.Public.IsZero() && id.Public != *pub) return Errorf("{}: 拒绝保存", W(ErrKeyMismatch));

  std::string privText = id.Private.String();
  OrderedJson doc;
  doc["version"] = 1;
  doc["name"] = id.Name;
  doc["private_key"] = privText;
  doc["public_key"] = pub->String();
  wipeString(privText);
  std::string content = DumpIndented(doc);
  wipeString(doc["private_key"].get_ref<std::string&>());
  content += '\n';
  return content;
}

Error Identity::Save(const std::string& path) const {
  auto encoded = encodeIdentity(*this);
  if (!encoded) return encoded.error();
  std::string& content = *encoded;
  auto wipeContent = Defer([&] { wipeString(content); });

  const std::string dir = DirOf(path);
  if (Error err = MkdirAll(dir)) return Errorf("wux/identity: 建目录 {} 失败: {}", dir, W(err));
  auto owner = OwnerForNewFiles(dir);
  if (!owner) return Errorf("wux/identity: 建目录 {} 失败: {}", dir, W(owner.error()));

  auto tmpFile = CreateTemp(dir, ".wux-identity-");
  if (!tmpFile) return Errorf("wux/identity: 建临时文件失败: {}", W(tmpFile.error()));
  const int fd = tmpFile->fd;
  const std::string& tmp = tmpFile->path;
  auto removeTmp = Defer([&] { unlink(tmp.c_str()); });

  // After creation every failure closes the file first (errno read before).
  auto closeWith = [&](std::string_view op) {
    Error err = PathError(op, tmp, errno);
    close(fd);
    return err;
  };
  if (fchmod(fd, 0600) != 0) return Errorf("wux/identity: 设置 {} 权限失败: {}", tmp, W(closeWith("chmod")));
  if (*owner && fchown(fd, (*owner)->uid, (*owner)->gid) != 0) {
    return Errorf("wux/identity: 设置 {} 权限失败: {}", tmp, W(closeWith("chown")));
  }
  if (Error err = WriteAll(fd, tmp, content)) {
    close(fd);
    return Errorf("wux/identity: 写 {} 失败: {}", tmp, W(err));
  }
  if (fsync(fd) != 0) return Errorf("wux/identity: 同步 {} 失败: {}", tmp, W(closeWith("sync")));
  if (close(fd) != 0) return Errorf("wux/identity: 关闭 {} 失败: {}", tmp, W(PathError("close", tmp, errno)));
  // A link, not a rename: it never replaces what is there, so of two runs
  // of init at once only one creates the identity.
  if (link(tmp.c_str(), path.c_str()) != 0) {
    return Errorf("wux/identity: 落盘 {} 失败: {}", path, W(PathError("link " + tmp, path, errno)));
  }
  if (Error err = SyncDir(dir)) return Errorf("wux/identity: 同步 {} 失败: {}", dir, W(err));
  return {};
}

}  // namespace wux::identity
