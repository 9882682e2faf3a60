// The peer store file: reading, add-or-replace, and the locked, atomic
// read-modify-write of Save.
#include "peers/peers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "identity/configfile.hpp"

namespace wux::peers {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPeerWhere = "peers.Peer";
constexpr auto kLockWait = 5s;

// A time that does not parse is reported by its place only: the file's text
// is not ours to print.
Result<Time> readTime(const Json& obj, std::string_view name, size_t index) {
  auto s = GetString(obj, name, kPeerWhere);
  if (!s) return s.error();
  if (!s->has_value()) return Time{};
  auto t = ParseTime(**s);
  if (!t) return Errorf("json: peers[{}].{} is not an RFC 3339 time", index, name);
  return t;
}

Result<Peer> readPeer(const Json& j, size_t index) {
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
  auto added = readTime(j, "added_at", index);
  if (!added) return added.error();
  auto seen = readTime(j, "last_seen", index);
  if (!seen) return seen.error();
  auto rx = GetUint(j, "rx_bytes", kPeerWhere);
  if (!rx) return rx.error();
  auto tx = GetUint(j, "tx_bytes", kPeerWhere);
  if (!tx) return tx.error();
  auto rv = GetString(j, "rendezvous", kPeerWhere);
  if (!rv) return rv.error();
  p.Name = name->value_or("");
  p.PubKeyB64 = pub->value_or("");
  p.PeerID = id->value_or("");
  p.ShareExit = share->value_or(false);
  p.AddedAt = *added;
  p.LastSeen = *seen;
  p.RxBytes = rx->value_or(0);
  p.TxBytes = tx->value_or(0);
  p.Rendezvous = rv->value_or("");
  return p;
}

Result<std::string> formatTime(const Time& t) {
  std::string s = t.Format();
  // Only four-digit years are RFC 3339.
  if (s.size() < 5 || s[4] != '-') return Error("Time.MarshalJSON: year outside of range [0,9999]");
  return s;
}

void addTo(std::vector<Peer>& list, const Peer& p) {
  for (Peer& have : list) {
    if (have.PeerID == p.PeerID) {
      have = p;
      return;
    }
  }
  list.push_back(p);
}

bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void removeFrom(std::vector<Peer>& list, const std::string& peerID) {
  std::erase_if(list, [&](const Peer& p) { return p.PeerID == peerID; });
}

// Every key in its text form; a record whose key text did not parse keeps
// that text: writing the zero key over it would lose the only copy.
void canonicalKeys(std::vector<Peer>& list) {
  for (Peer& p : list) {
    if (p.PubKey.IsZero() && !p.PubKeyB64.empty() && !identity::ParseKey(p.PubKeyB64)) continue;
    p.PubKeyB64 = p.PubKey.String();
  }
}

// The file as it is now: an empty list when there is none.
Result<std::vector<Peer>> readCurrent(const std::string& path) {
  auto st = Open(path);
  if (!st) return st.error();
  return std::move(st->Peers);
}

// Writes data to a new temporary file next to path and renames it over path.
Error replaceFile(const std::string& path, std::string_view data) {
  const std::string dir = identity::DirOf(path);
  auto owner = identity::OwnerForNewFiles(dir);
  if (!owner) return owner.error();
  const std::string base = path.substr(path.find_last_of('/') + 1);
  auto tmp = identity::CreateTemp(dir, base + ".");
  if (!tmp) return tmp.error();
  auto removeTmp = Defer([&] { unlink(tmp->path.c_str()); });
  Error err = identity::WriteAll(tmp->fd, tmp->path, data);
  // Synced so that the rename never publishes an empty file after a crash.
  if (!err && fsync(tmp->fd) != 0) err = PathError("sync", tmp->path, errno);
  if (!err && *owner && fchown(tmp->fd, (*owner)->uid, (*owner)->gid) != 0) err = PathError("chown", tmp->path, errno);
  if (close(tmp->fd) != 0 && !err) err = PathError("close", tmp->path, errno);
  if (err) return err;
  if (rename(tmp->path.c_str(), path.c_str()) != 0) return PathError("rename " + tmp->path, path, errno);
  return identity::SyncDir(dir);
}

}  // namespace

Store::Store(Store&& o) noexcept
    : Peers(std::move(o.Peers)), path_(std::move(o.path_)), pending_(std::move(o.pending_)) {}

Store& Store::operator=(Store&& o) noexcept {
  if (this != &o) {
    std::scoped_lock lock(mu_, o.mu_);
    Peers = std::move(o.Peers);
    path_ = std::move(o.path_);
    pending_ = std::move(o.pending_);
  }
  return *this;
}

Result<Store> Open(const std::string& path) {
  auto content = identity::ReadConfigFile(path, kFileMax, [&](const struct stat& st) -> Error {
    if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
    return {};
  });
  if (!content) {
    if (IsNotExist(content.error())) return Store(path);
    // The refusals carry the path and what to do; file system errors are
    // passed on as they are.
    const Error& err = content.error();
    if (err.kind() != nullptr) return Errorf("wux: {}", W(err));
    return err;
  }
  return decodeStore(*content, path);
}

Result<Store> decodeStore(std::string_view content, const std::string& path) {
  Store st(path);
  auto j = identity::ParseConfigJSON(content);
  if (!j) return j.error();
  if (Error err = RequireObject(*j, "peers.Store")) return err;
  const Json* list = Member(*j, "peers");
  if (list == nullptr || list->is_null()) return st;
  if (!list->is_array()) return Errorf("json: cannot unmarshal {} into field Store.peers of type []peers.Peer", list->type_name());
  for (size_t i = 0; i < list->size(); ++i) {
    auto p = readPeer((*list)[i], i);
    if (!p) return p.error();
    // A key that does not parse stays zero; its text is kept for Save.
    if (auto k = identity::ParseKey(p->PubKeyB64)) p->PubKey = *k;
    st.Peers.push_back(std::move(*p));
  }
  return st;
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
    if (!p.Rendezvous.empty()) o["rendezvous"] = p.Rendezvous;
    list.push_back(std::move(o));
  }
  OrderedJson doc;
  doc["peers"] = std::move(list);
  return DumpIndented(doc);
}

void Store::Add(const Peer& p) {
  std::lock_guard lock(mu_);
  addTo(Peers, p);
  pending_.push_back({p, false});
}

void Store::Remove(const std::string& peerID) {
  std::lock_guard lock(mu_);
  removeFrom(Peers, peerID);
  Peer gone;
  gone.PeerID = peerID;
  pending_.push_back({std::move(gone), true});
}

Result<Peer> Find(const std::vector<Peer>& peers, std::string_view arg) {
  std::vector<const Peer*> byName;
  for (const Peer& p : peers) {
    if (!p.PeerID.empty() && sameFold(p.PeerID, arg)) return p;
    if (p.Name == arg) byName.push_back(&p);
  }
  if (byName.size() == 1) return *byName.front();
  auto list = [](const std::vector<const Peer*>& ps) {
    std::string out;
    for (const Peer* p : ps) out += fmt::format("\n  {}  {}", DisplaySafe(p->Name), DisplaySafe(p->PeerID));
    return out;
  };
  if (byName.size() > 1) {
    return Errorf("有 {} 个朋友叫 {},请用指纹指定:{}", byName.size(), Quote(DisplaySafe(arg)), list(byName));
  }
  std::vector<const Peer*> all;
  for (const Peer& p : peers) all.push_back(&p);
  if (all.empty()) return Errorf("没有叫 {} 的朋友:还没有配对过任何朋友", Quote(DisplaySafe(arg)));
  return Errorf("没有叫 {} 的朋友;已配对的朋友:{}", Quote(DisplaySafe(arg)), list(all));
}

Error Store::Save() {
  std::lock_guard lock(mu_);
  if (path_.empty()) return Error("wux: peers 文件路径为空");
  // Checked before anything is touched, so a record that cannot be written
  // fails the same way however the file looks.
  std::vector<Peer> added;
  for (const Change& c : pending_)
    if (!c.remove) added.push_back(c.peer);
  if (auto data = encodeStore(added); !data) return data.error();

  if (Error err = identity::MkdirAll(identity::DirOf(path_))) return err;
  auto fileLock = identity::DirLock::Acquire(path_ + ".lock", kLockWait);
  if (!fileLock) return Errorf("wux: {}", W(fileLock.error()));
  auto current = readCurrent(path_);
  if (!current) return current.error();
  for (const Change& c : pending_) c.remove ? removeFrom(*current, c.peer.PeerID) : addTo(*current, c.peer);
  canonicalKeys(*current);
  auto data = encodeStore(*current);
  if (!data) return data.error();
  if (Error err = replaceFile(path_, *data)) return err;
  Peers = std::move(*current);
  pending_.clear();
  return {};
}

}  // namespace wux::peers
