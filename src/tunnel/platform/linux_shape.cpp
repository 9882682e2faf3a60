// The per-friend rate cap on Linux: tc shaping on the tunnel interface.
// What leaves through the interface (the friend's download) is shaped by
// an HTB class per friend at its root; what arrives on it (the upload) is
// redirected by the ingress hook to an IFB device of the run's own, shaped
// the same way there. Shaping queues where a policer would drop, so TCP
// keeps close to the cap (bench/exit/rate.sh measured the two). The
// interface's qdiscs go with the interface; the IFB device is recorded
// before it is made and deleted by the undo or the repair.
#include <regex>

#include "base/text.hpp"
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {

std::string ifbName(const std::string& tun) { return "wux-" + tun; }

namespace {

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  for (const std::string& w : Split(s, ' '))
    if (!w.empty()) out.push_back(w);
  return out;
}

// One HTB tree: a class per friend, its addresses classified into it by
// `dir` ("dst" on the interface, "src" on the IFB). No friends given: one
// class for everything.
void htbTree(std::vector<FwCommand>& cmds, const std::string& dev, const std::string& dir, uint64_t rate,
             const std::vector<std::vector<Prefix>>& friends) {
  const std::string bits = fmt::format("{}bit", rate);
  auto tc = [&](const std::string& args) { cmds.push_back(FwCommand{"tc", words(args), ""}); };
  tc(fmt::format("qdisc add dev {} root handle 1: htb", dev));
  const size_t n = friends.empty() ? 1 : friends.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string cls = fmt::format("1:{:x}", i + 1);
    tc(fmt::format("class add dev {} parent 1: classid {} htb rate {} ceil {} quantum 1514", dev, cls, bits, bits));
    if (friends.empty()) {
      tc(fmt::format("filter add dev {} parent 1: protocol all prio 1 u32 match u32 0 0 flowid {}", dev, cls));
      continue;
    }
    for (const Prefix& p : friends[i]) {
      const bool v6 = p.addr().Is6();
      tc(fmt::format("filter add dev {} parent 1: protocol {} prio {} u32 match {} {} {} flowid {}", dev,
                     v6 ? "ipv6" : "ip", v6 ? 2 : 1, v6 ? "ip6" : "ip", dir, p.Masked(), cls));
    }
  }
}

}  // namespace

std::vector<FwCommand> tcShape(const std::string& tun, uint64_t rate, const std::vector<std::vector<Prefix>>& friends) {
  const std::string ifb = ifbName(tun);
  std::vector<FwCommand> cmds;
  cmds.push_back(FwCommand{"ip", {"link", "add", ifb, "type", "ifb"}, ""});
  cmds.push_back(FwCommand{"ip", {"link", "set", "dev", ifb, "up"}, ""});
  htbTree(cmds, tun, "dst", rate, friends);
  htbTree(cmds, ifb, "src", rate, friends);
  cmds.push_back(FwCommand{"tc", words(fmt::format("qdisc add dev {} handle ffff: ingress", tun)), ""});
  cmds.push_back(FwCommand{
      "tc", words(fmt::format("filter add dev {} parent ffff: protocol all prio 1 u32 match u32 0 0 action mirred egress "
                              "redirect dev {}",
                              tun, ifb)),
      ""});
  return cmds;
}

std::vector<FwCommand> tcUnshape(const std::string& tun) {
  return {FwCommand{"tc", {"qdisc", "del", "dev", tun, "ingress"}, ""},
          FwCommand{"tc", {"qdisc", "del", "dev", tun, "root"}, ""},
          FwCommand{"ip", {"link", "del", ifbName(tun)}, ""}};
}

bool ifbNameOK(const std::string& s) {
  static const std::regex re("wux-utun[0-9]{1,7}");
  return std::regex_match(s, re);
}

namespace {

// tc's words for a qdisc that is not there (deleting the default one, or
// one of an interface that is gone).
bool qdiscGone(const Error& e) {
  return isGone(e) || e.text().find("handle of zero") != std::string::npos ||
         e.text().find("Cannot find specified qdisc") != std::string::npos;
}

}  // namespace

Result<Applied> shapeLinux(Runner& run, const Context& ctx, const std::string& tun, uint64_t rate,
                           const std::vector<std::vector<Prefix>>& friends, journal::Recorder* j) {
  if (!ifNameOK(tun) || !ifbNameOK(ifbName(tun))) return Errorf("wux: 网卡名不对: {}", Quote(tun));
  const std::string ifb = ifbName(tun);
  auto seq = record(j, "ifb", {{"dev", ifb}, {"key", "link:" + ifb}});
  if (!seq) return seq.error();
  auto undo = [&run, tun, j, seq = *seq](const Context& c) -> Error {
    std::vector<Error> errs;
    for (const FwCommand& cmd : tcUnshape(tun)) {
      Error e = run.runQuiet(c, cmd.tool, cmd.args);
      if (e && !qdiscGone(e)) errs.push_back(e);
    }
    if (errs.empty()) markDone(j, seq);
    return wrapOp(fmt::format("撤掉 {} 上的限速", tun), Join(std::move(errs)));
  };
  for (const FwCommand& cmd : tcShape(tun, rate, friends)) {
    if (Error e = run.runQuiet(ctx, cmd.tool, cmd.args)) {
      (void)undo(Context::Background());
      return wrapOp(fmt::format("给 {} 限速 {}bit/s", tun, rate), e);
    }
  }
  return Applied{undo, nullptr};
}

Error undoIfb(Runner& run, const Context& ctx, const journal::Record& r) {
  const std::string dev = argString(r, "dev");
  if (!ifbNameOK(dev)) return Errorf("wux: 日志里的网卡名不是 wux 的: {}", Quote(dev));
  Error e = run.runQuiet(ctx, "ip", {"link", "del", dev});
  return isGone(e) ? Error() : wrapOp("删除网卡 " + dev, e);
}

}  // namespace wux::tunnel
