// The commands that need no network: init, whoami, share, peers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/cmds.hpp"
#include "peers/peers.hpp"

namespace wux::cli {

namespace {

Error identityExists(const std::string& path) {
  return Errorf("身份已存在: {}（删掉它才能重新生成,但这会让所有朋友认不出你）", path);
}

// The host name when it would make a valid display name, else empty.
std::string hostName() {
  char host[256] = {};  // POSIX caps host names at 255 bytes
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  std::string name(TrimSpace(host));
  return identity::ValidateName(name) ? "" : name;
}

}  // namespace

Error cmdInit(const std::string& nameArg) {
  if (auto h = configHome(); !h) return h.error();
  const std::string path = identityPath();
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return identityExists(path);
  auto id = identity::Generate(nameArg.empty() ? hostName() : nameArg);
  if (!id) return id.error();
  // A blank name is stored as the fingerprint, the name an invite would
  // show for it anyway.
  if (id->Name.empty()) id->Name = id->Public.Fingerprint();
  if (Error err = id->Save(path)) {
    // Another init got there first: the file is never replaced.
    if (SysErrnoOf(err) == EEXIST) return identityExists(path);
    return err;
  }
  out(fmt::format("身份已生成\n\n  名字    {}\n  指纹    {}\n\n", DisplaySafe(id->Name), id->Public.Fingerprint()));
  out("这个指纹就是你的 ID。朋友确认\"这确实是你\"时看的就是它。\n");
  return {};
}

Error cmdWhoami() {
  auto id = loadIdentity();
  if (!id) return id.error();
  out(fmt::format("{}\n{}\n", DisplaySafe(id->Name), id->Public.Fingerprint()));
  return {};
}

Error cmdShare() {
  auto id = loadIdentity();
  if (!id) return id.error();
  out(fmt::format("提供方 —— {} ({})\n\n", DisplaySafe(id->Name), id->Public.Fingerprint()));
  out("当前版本请直接用 wux invite:它会生成邀请码,然后留在前台\n");
  out("等对方接入、打洞、建隧道、开出口。\n");
  out("\n");
  out("（对已配对的朋友免邀请码重连,还没做）\n");
  return {};
}

std::string humanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{}B", n);
  static constexpr char kUnits[] = "KMGTPE";
  uint64_t unit = 1024;
  int i = 0;
  while (n / unit >= 1024) {
    unit *= 1024;
    ++i;
  }
  return fmt::format("{:.1f}{}B", static_cast<double>(n) / static_cast<double>(unit), kUnits[i]);
}

Error cmdPeers() {
  if (auto h = configHome(); !h) return h.error();
  auto store = peers::Open(peersPath());
  if (!store) return store.error();
  const auto& list = store->Peers;
  if (list.empty()) {
    out("还没有配对过任何人。用 wux invite 邀请,或 wux join 接受邀请。\n");
    return {};
  }
  auto row = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    return PadRight(a, 20) + " " + PadRight(b, 24) + " " + PadRight(c, 8) + " " + std::string(d) + "\n";
  };
  std::string text = row("名字", "指纹", "我分享给他", "流量");
  for (const auto& p : list) {
    // Names and ids come from invites and from the file: shown escaped.
    text += row(DisplaySafe(p.Name), DisplaySafe(p.PeerID), p.ShareExit ? "是" : "否",
                fmt::format("↓{} ↑{}", humanBytes(p.RxBytes), humanBytes(p.TxBytes)));
  }
  out(text);
  return {};
}

Error cmdForget(const std::string& arg) {
  if (auto h = configHome(); !h) return h.error();
  auto store = peers::Open(peersPath());
  if (!store) return store.error();
  auto p = peers::Find(store->Peers, arg);
  if (!p) return p.error();
  store->Remove(p->PeerID);
  if (Error err = store->Save()) return err;
  out(fmt::format("已忘记 {} ({})\n", DisplaySafe(p->Name), DisplaySafe(p->PeerID)));
  return {};
}

}  // namespace wux::cli
