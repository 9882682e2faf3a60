// The peer store file: reading, add-or-replace, and the atomic writer.
#include "peers/peers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.hpp"
#include "base/text.hpp"

namespace wux::peers {

namespace {

constexpr std::string_view kPeerWhere = "peers.Peer";

// mkdir -p; the folders it creates get mode 0700, existing ones keep theirs.
Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (dir.empty() || stat(dir.c_str(), &st) == 0) {
    if (dir.empty() || S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(dir.substr(0, slash))) return err;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

Result<Time> readTime(const Json& obj, std::string_view name) {
  auto s = GetString(obj, name, kPeerWhere);
  if (!s) return s.error();
  if (!s->has_value()) return Time{};
  return ParseTime(**s);
}

Result<Peer> readPeer(const Json& j) {
  Peer p;
  if (j.is_null()) return p;
  if (Error err = RequireObject(j, kPeerWhere)) return err;
  auto name = GetString(j, "name", kPeerWhere);
  if (!name) return name.error();
  auto pub = GetString(j, "pub_key", kPeerWhere);
  if (!pub) return pub.error();
  auto id = GetString(j, "peer_id", kPeerWhere);
  if (!id) return id.error();
  auto share = GetBool(j, "share_exit", kPeerWhere);
  if (!share) return share.error();
  auto added = readTime(j, "added_at");
  if (!added) return added.error();
  auto seen = readTime(j, "last_seen");
  if (!seen) return seen.error();
  auto rx = GetUint(j, "rx_bytes", kPeerWhere);
  if (!rx) return rx.error();
  auto tx = GetUint(j, "tx_bytes", kPeerWhere);
  if (!tx) return tx.error();
  p.Name = name->value_or("");
  p.PubKeyB64 = pub->value_or("");
  p.PeerID = id->value_or("");
  p.ShareExit = share->value_or(false);
  p.AddedAt = *added;
  p.LastSeen = *seen;
  p.RxBytes = rx->value_or(0);
  p.TxBytes = tx->value_or(0);
  return p;
}

Result<std::string> formatTime(const Time& t) {
  std::string s = t.Format();
  // Only four-digit years are RFC 3339.
  if (s.size() < 5 || s[4] != '-') return Error("Time.MarshalJSON: year outside of range [0,9999]");
  return s;
}

Result<std::string> encodeStore(const std::vector<Peer>& peers) {
  OrderedJson list = OrderedJson::array();
  for (const Peer& p : peers) {
    OrderedJson o;
    o["name"] = p.Name;
    o["pub_key"] = p.PubKeyB64;
    o["peer_id"] = p.PeerID;
    o["share_exit"] = p.ShareExit;
    auto added = formatTime(p.AddedAt);
    if (!added) return added.error();
    o["added_at"] = *added;
    if (!p.LastSeen.IsZero()) {
      auto seen = formatTime(p.LastSeen);
      if (!seen) return seen.error();
      o["last_seen"] = *seen;
    }
    if (p.RxBytes != 0) o["rx_bytes"] = p.RxBytes;
    if (p.TxBytes != 0) o["tx_bytes"] = p.TxBytes;
    list.push_back(std::move(o));
  }
  OrderedJson doc;
  doc["peers"] = std::move(list);
  return DumpIndented(doc);
}

Error writeFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = PathError("write", path, errno);
      close(fd);
      return err;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Synced so that the rename never publishes an empty file after a crash.
  if (fsync(fd) != 0) {
    Error err = PathError("sync", path, errno);
    close(fd);
    return err;
  }
  if (close(fd) != 0) return PathError("close", path, errno);
  return {};
}

}  // namespace

Store::Store(Store&& o) noexcept : Peers(std::move(o.Peers)), path_(std::move(o.path_)) {}

Store& Store::operator=(Store&& o) noexcept {
  if (this != &o) {
    std::scoped_lock lock(mu_, o.mu_);
    Peers = std::move(o.Peers);
    path_ = std::move(o.path_);
  }
  return *this;
}

Result<Store> Open(const std::string& path) {
  Store st(path);
  std::string content;
  if (!ReadFile(path, content)) {
    if (errno == ENOENT) return st;
    return PathError("open", path, errno);
  }
  auto j = ParseJSON(content);
  if (!j) return j.error();
  if (Error err = RequireObject(*j, "peers.Store")) return err;
  const Json* list = Member(*j, "peers");
  if (list == nullptr || list->is_null()) return st;
  if (!list->is_array()) return Errorf("json: cannot unmarshal {} into field Store.peers of type []peers.Peer", list->type_name());
  for (const Json& item : *list) {
    auto p = readPeer(item);
    if (!p) return p.error();
    // A key that does not parse stays zero; its text is kept for Save.
    if (auto k = identity::ParseKey(p->PubKeyB64)) p->PubKey = *k;
    st.Peers.push_back(std::move(*p));
  }
  return st;
}

void Store::Add(const Peer& p) {
  std::lock_guard lock(mu_);
  for (Peer& have : Peers) {
    if (have.PeerID == p.PeerID) {
      have = p;
      return;
    }
  }
  Peers.push_back(p);
}

Error Store::Save() {
  std::lock_guard lock(mu_);
  for (Peer& p : Peers) {
    // A record whose key text did not parse keeps that text: writing the
    // zero key over it would lose the only copy of what was stored.
    if (p.PubKey.IsZero() && !p.PubKeyB64.empty() && !identity::ParseKey(p.PubKeyB64)) continue;
    p.PubKeyB64 = p.PubKey.String();
  }
  auto data = encodeStore(Peers);
  if (!data) return data.error();
  const auto slash = path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(path_.substr(0, slash))) return err;
  }
  const std::string tmp = path_ + ".tmp";
  if (Error err = writeFile(tmp, *data)) {
    unlink(tmp.c_str());
    return err;
  }
  if (rename(tmp.c_str(), path_.c_str()) != 0) {
    Error err = PathError("rename " + tmp, path_, errno);
    unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace wux::peers
