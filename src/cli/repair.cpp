#include "cli/repair.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "cli/cmds.hpp"
#include "cli/settings.hpp"
#include "guard/recorder.hpp"
#include "journal/journal.hpp"
#include "portmap/portmap.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::cli {

namespace {

struct Outcome {
  size_t restored = 0;   // journals replayed completely
  size_t discarded = 0;  // of namespaces that no longer exist
  size_t troubles = 0;   // unreadable, or a replay that failed
  size_t live = 0;
};

// The joiner's guard and the router's port mappings write into the same
// journal as the tunnel; their records are undone in the same last-first
// pass.
std::optional<Error> undoOthers(const Context& ctx, const journal::Record& r) {
  if (auto e = guard::UndoRecord(ctx, r)) return e;
  return portmap::UndoRecord(ctx, r);
}

// The journals of one folder. `quietWithoutRights`: a folder this user
// cannot look at is no reason to say anything (a run without root rights
// changes nothing either).
void repairDir(const std::string& dir, bool quietWithoutRights, bool countLive, Outcome& o) {
  auto scan = journal::Scan(dir);
  if (!scan) {
    if (!(quietWithoutRights && ::geteuid() != 0)) {
      warn(fmt::format("⚠ 无法检查之前的运行留下的系统设置: {}\n", scan.error().text()));
      ++o.troubles;
    }
    return;
  }
  if (countLive) o.live += scan->live;
  // Replays run to their end whatever happens to the command meanwhile:
  // each system command still has its own bound.
  const Context ctx = Context::Background();
  for (journal::Leftover& l : scan->gone) {
    // Only what lives outside any namespace is left of those (control sockets).
    (void)tunnel::ReplayLeftover(ctx, l, dir, true, undoOthers);
    (void)l.Remove();
    ++o.discarded;
  }
  for (journal::Leftover& l : scan->ours) {
    if (Error err = tunnel::ReplayLeftover(ctx, l, dir, false, undoOthers)) {
      warn(fmt::format("⚠ 还原之前的运行(进程 {})留下的系统设置时出错,日志 {} 保留,下次再试:\n{}\n", l.header().pid,
                       l.path(), err.text()));
      ++o.troubles;
      continue;
    }
    (void)l.Remove();
    ++o.restored;
  }
  for (const auto& [path, err] : scan->unreadable) {
    warn(fmt::format("⚠ wux 日志 {} 读不了,原样保留,请人工查看: {}\n", path, err.text()));
    ++o.troubles;
  }
}

// Everything but the "nothing to do" line of cleanup: the run-time
// journals, then those kept where a reboot keeps them (the resolver file;
// after a reboot they are all that is left).
Outcome repair(const Settings& s, bool quietWithoutRights) {
  Outcome o;
  repairDir(s.stateDir, quietWithoutRights, true, o);
  if (!s.persistDir.empty() && s.persistDir != s.stateDir) repairDir(s.persistDir, quietWithoutRights, false, o);
  if (o.restored) out("⚠ 之前有 wux 没能正常退出,已把它留下的系统设置(网卡、路由、转发、NAT、防火墙规则、IPv6 屏蔽、DNS)还原。\n");
  if (o.discarded) out(fmt::format("已丢弃 {} 份属于已不存在的网络命名空间的 wux 日志。\n", o.discarded));
  return o;
}

}  // namespace

std::string runStateDir() { return Settings::FromEnvironment().stateDir; }

void repairLeftovers(const std::string& stateDir) {
  Settings s = Settings::FromEnvironment();
  s.stateDir = stateDir;
  (void)repair(s, true);
}

Error checkExitBeforeInvite(const Context& ctx) {
  auto c = tunnel::CheckExit(ctx);
  // A machine that cannot be looked at (no rights) fails later with the
  // sudo hint, where the change itself is refused.
  if (!c) return {};
  if (!c->Status.empty()) return Error(c->Detail);
  if (!c->Firewalls.empty()) {
    std::string names;
    for (const std::string& f : c->Firewalls) names += (names.empty() ? "" : "/") + f;
    out(fmt::format("  本机防火墙会丢弃转发流量({}),共享期间 wux 会临时放行朋友的流量,结束时撤掉。\n\n", names));
  }
  return {};
}

Error cmdCleanup() {
  Outcome o = repair(Settings::FromEnvironment(), false);
  if (o.live) out(fmt::format("另有 {} 个 wux 正在运行,它们的设置不动。\n", o.live));
  if (o.troubles) return Error("有遗留的系统设置没能还原,见上面的提示");
  if (!o.restored && !o.discarded) out("没有需要还原的遗留设置。\n");
  return {};
}

}  // namespace wux::cli
