// The Linux exit backend: net.ipv4.ip_forward, an nftables table of our
// own for the NAT and the fence (linux_nft.cpp, loaded with `nft -f -`
// from standard input), accept rules in the host's own firewall wherever
// it would drop the tunnel's forwarded traffic or the DNS questions the
// tunnel's clients send to this host's forwarder (see linux_firewall.cpp),
// and the rate cap (linux_shape.cpp).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "base/text.hpp"
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {

namespace {

// Splitting at single spaces leaves empty words between double spaces and around column padding;
// dropping them lets callers index words by position. A blank line gives an empty vector, so
// callers test for that before reading f[0].
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> f;
  for (const std::string& w : Split(TrimSpace(line), ' '))
    if (!w.empty()) f.push_back(w);
  return f;
}

}  // namespace

// Returns the device of the first default route that names one, or "" when there is none. A
// multipath route spreads over lines: "default proto ra metric 1024" has no dev, and the device
// comes from the following "nexthop via fe80::1 dev eth0 weight 1", giving "eth0".
std::string parseIPRoute6Default(std::string_view text) {
  bool inDefault = false;
  for (const std::string& raw : Split(text, '\n')) {
    std::vector<std::string> f = fields(raw);
    if (f.empty()) continue;
    // The flag carries over from line to line, so a nexthop line belongs to the route above it.
    // Any other first word ends the default route, and the nexthops after it are then passed over.
    if (f[0] == "default") inDefault = true;
    else if (f[0] != "nexthop") inDefault = false;
    if (!inDefault) continue;
    // The bound i + 1 < f.size() keeps a trailing "dev" with no name after it from reading past
    // the end.
    for (size_t i = 1; i + 1 < f.size(); ++i)
      if (f[i] == "dev") return f[i + 1];
  }
  return "";
}

// Expects one address per line, as `ip -o` prints it, because the address and its flags are judged
// together. One good address is enough; a deprecated one beside it does no harm.
bool hasGlobalIPv6(std::string_view text) {
  // 2000::/3 is global unicast space. The check is needed because `ip` also gives scope global to
  // unique local addresses such as fd00::1, which are not routed on the internet.
  static const Prefix global = MustParsePrefix("2000::/3");
  for (const std::string& raw : Split(text, '\n')) {
    std::vector<std::string> f = fields(raw);
    bool usable = true;
    std::optional<Prefix> addr;
    // The flags stand after the address on the line, so the whole line is read before the verdict
    // at its end.
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] == "inet6" && i + 1 < f.size())
        if (auto p = ParsePrefix(f[i + 1])) addr = *p;
      if (f[i] == "deprecated" || f[i] == "dadfailed") usable = false;
    }
    if (usable && addr && addr->addr().Is6() && global.Contains(addr->addr())) return true;
  }
  return false;
}

namespace {

// Names of the host's tables and chains as they come back from a journal:
// printable, no white space, not an option.
bool fwNameOK(const std::string& s) {
  // One to 64 characters. The first must be a letter, digit or underscore, so "-F" is refused
  // while "ufw-user-forward" passes; regex_match needs the whole string to fit.
  static const std::regex re(R"([A-Za-z0-9_][A-Za-z0-9_.:@+-]{0,63})");
  return std::regex_match(s, re);
}

// The undo and status closures this class hands out in Applied capture `this`, and the undo ones
// the journal pointer too. The exit, its Runner and the recorder must therefore outlive every
// Applied made here.
class LinuxExit : public Exit {
 public:
  // A caller may supply its own haveTool; only when it is unset are tools looked up on the path.
  LinuxExit(Runner& r, LinuxOptions o) : run_(r), o_(std::move(o)) {
    if (!o_.haveTool) o_.haveTool = [](const std::string& t) { return lookPath(t).has_value(); };
  }

  std::string forwardingSetting() const override { return "net.ipv4.ip_forward"; }
  std::string forwarding6Setting() const override { return "net.ipv6.conf.all.forwarding"; }
  // sysctl takes slashes where the interface's name has a dot (VLANs).
  std::string acceptRASetting(const std::string& x) const override {
    // For "eth0.100" this gives net/ipv6/conf/eth0.100/accept_ra. In the dotted form the
    // interface's own dot would be taken for a separator between path elements.
    if (x.find('.') != std::string::npos) return "net/ipv6/conf/" + x + "/accept_ra";
    return "net.ipv6.conf." + x + ".accept_ra";
  }
  // An empty string is a normal answer: there is no default route, its device name is not
  // acceptable, or the device has no usable global address. An error means that one of the two
  // `ip` commands failed.
  Result<std::string> ipv6Uplink(const Context& ctx) override {
    Output r = run_.run(ctx, "ip", {"-6", "route", "show", "default"});
    if (r.err) return wrapOp("查 IPv6 默认路由", r.err);
    const std::string dev = parseIPRoute6Default(r.out);
    // The name was cut out of command output and becomes an argument of the next command, so it
    // has to pass ifNameOK first.
    if (dev.empty() || !ifNameOK(dev)) return std::string();
    Output a = run_.run(ctx, "ip", {"-6", "-o", "addr", "show", "dev", dev, "scope", "global"});
    if (a.err) return wrapOp("查 " + dev + " 的 IPv6 地址", a.err);
    return hasGlobalIPv6(a.out) ? dev : std::string();
  }
  std::string natRules(const std::string& tun, const std::string& x, const Exit6& v6, const Fence* f) override {
    return nftConf(tun, x, overlayNet(), v6, f);
  }
  Result<Addr> tunnelAddr(const Context& ctx, const std::string& tun) override { return selfAddr(ctx, tun); }
  // Answers false only when nft says that a table is gone. Any other failure, such as nft not
  // running, counts as loaded, so a passing error is not taken for lost rules.
  bool natLoaded(const Context& ctx, const std::string& tun, const Exit6& v6) override {
    for (const char* f : {"ip", "ip6"}) {
      // Without an IPv6 overlay loadNAT makes no ip6 table, so its absence means nothing here.
      if (std::string_view(f) == "ip6" && !v6.overlay.IsValid()) continue;
      Error e = run_.runQuiet(ctx, "nft", {"list", "table", f, nftTable(tun)});
      if (e && isGone(e)) return false;
    }
    return true;
  }
  // Writes no journal record: the tables were recorded by loadNAT under the same names. nft
  // applies its input as one transaction, so rules it refuses leave the earlier ones in force.
  Error reloadNAT(const Context& ctx, const std::string& tun, const std::string& rules) override {
    return wrapOp("重新加载 " + nftTable(tun) + " 规则", run_.runInput(ctx, rules, "nft", {"-f", "-"}).err);
  }
  // The last argument of nftFenceUpdate tells it whether there is an IPv6 overlay, the same test
  // loadNAT uses to decide on an ip6 table.
  Error updateFence(const Context& ctx, const std::string& tun, const Exit6& v6, const Fence& f) override {
    return wrapOp("更新 " + nftTable(tun) + " 挡住的网段",
                  run_.runInput(ctx, nftFenceUpdate(tun, f, v6.overlay.IsValid()), "nft", {"-f", "-"}).err);
  }
  Result<Applied> shape(const Context& ctx, const std::string& tun, uint64_t rate,
                        const std::vector<std::vector<Prefix>>& friends, journal::Recorder* j) override {
    return shapeLinux(run_, ctx, tun, rate, friends, j);
  }

  // The operation phrases are the same on every platform (users and
  // scripts match them); the wrapped command error names the tool that ran.
  Result<Applied> loadNAT(const Context& ctx, const std::string& tun, const std::string& x, const Exit6& v6,
                          const std::string& rules, journal::Recorder* j) override {
    // Each table is recorded before any is loaded. If the process dies in between, the journal
    // names a table that may not exist, which undo accepts as done; loading first could leave a
    // table that nothing remembers.
    const std::string table = nftTable(tun);
    std::vector<std::pair<std::string, uint64_t>> made;  // family, record
    std::vector<std::string> families{"ip"};
    if (v6.overlay.IsValid()) families.push_back("ip6");
    for (const std::string& f : families) {
      // The key holds family and table, so the ip and ip6 tables, which share one name, get
      // separate records.
      auto seq = record(j, "nft-table", {{"family", f}, {"table", table}, {"key", "nft:" + f + ":" + table}});
      if (!seq) {
        // Nothing has been loaded yet, so the records already written describe no change and are
        // closed.
        for (const auto& m : made) markDone(j, m.second);
        return seq.error();
      }
      made.emplace_back(f, *seq);
    }
    if (Error e = run_.runInput(ctx, rules, "nft", {"-f", "-"}).err) {
      for (const auto& m : made) markDone(j, m.second);  // one transaction: nothing was loaded
      return wrapOp(fmt::format("加载 pf NAT 规则(出口网卡 {})", x), e);
    }
    Applied a;
    // Goes on after a failed delete, so one family's error does not keep the other's table in
    // place. A record is closed only once its own delete succeeded; otherwise it stays open for
    // the journal's undo.
    a.undo = [this, table, j, made](const Context& c) -> Error {
      std::vector<Error> errs;
      for (auto it = made.rbegin(); it != made.rend(); ++it) {
        Error e = wrapOp("还原 pf 默认规则", run_.runQuiet(c, "nft", {"delete", "table", it->first, table}));
        if (e) errs.push_back(e);
        if (!e) markDone(j, it->second);
      }
      return Join(std::move(errs));
    };
    // An empty string means no problem is known. A listing that fails also gives "", so status
    // reports missing NAT only when the ruleset was read and lacks a table.
    a.status = [this, table, families](const Context& c) -> std::string {
      auto tables = listNft(c);
      if (!tables) return "";
      for (const std::string& f : families) {
        bool found = false;
        for (const FwTable& t : *tables) found = found || (t.family == f && t.name == table);
        if (!found) return kStatusNoNAT;
      }
      return "";
    };
    return a;
  }

  Result<Applied> openFirewall(const Context& ctx, const std::string& tun, const std::string& x,
                               journal::Recorder* j) override;
  Result<Applied> openForward6(const Context& ctx, const std::string& tun, const std::string& x,
                               const Prefix& overlay6, journal::Recorder* j) override;
  Result<ExitCheck> check(const Context& ctx, const std::string& x) override;
  std::optional<Error> undo(const Context& ctx, const journal::Record& r) override;

 private:
  // Ties a spot to its journal record, so that restoreOpened can close exactly the record whose
  // rules it removed.
  struct Opened {
    FwSpot spot;
    uint64_t seq;
  };

  // Reads the whole ruleset, since any table on the host may hold a base chain that drops the
  // traffic. Nothing is cached: each call sees the firewall as it is then.
  Result<std::vector<FwTable>> listNft(const Context& ctx) {
    Output o = run_.run(ctx, "nft", {"-j", "list", "ruleset"});
    if (o.err) return wrapOp("读取防火墙规则", o.err);
    return parseNftRuleset(o.out);
  }
  // Looks for a line "filter" in the file that lists the legacy tables now loaded. A file that
  // cannot be opened leaves the text empty and counts as not in use.
  bool legacyInUse(bool v6 = false) const {
    std::string names;
    // The "e" in the mode sets close-on-exec, so a command started at the same time does not
    // inherit the descriptor.
    if (FILE* f = std::fopen((v6 ? o_.legacyTables6 : o_.legacyTables).c_str(), "re")) {
      char buf[256];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) names.append(buf, n);
      std::fclose(f);
    }
    for (const std::string& l : Split(names, '\n'))
      if (TrimSpace(l) == "filter") return true;
    return false;
  }
  // The legacy filter table, when it is in use (listing it otherwise would
  // load it). Null when it is not.
  Result<std::unique_ptr<FwTable>> listLegacy(const Context& ctx, bool v6 = false) {
    if (!legacyInUse(v6)) return std::unique_ptr<FwTable>();
    const std::string tool = v6 ? "ip6tables-legacy" : "iptables-legacy";
    // This is an error rather than a null table: the rules exist and may drop the traffic, so
    // carrying on as if there were none would hide that.
    if (!o_.haveTool(tool))
      return Errorf("本机在用 {0} 的规则,但找不到 {0} 命令,无法检查和放行转发流量", tool);
    // -w 5 waits up to five seconds for the xtables lock, which another program editing the
    // firewall may hold.
    Output o = run_.run(ctx, tool, {"-w", "5", "-t", "filter", "-S"});
    if (o.err) return wrapOp("读取防火墙规则", o.err);
    auto t = std::make_unique<FwTable>(parseIptablesRules(o.out));
    // The parser sets family "ip" for whatever it reads, as -S output does not say which tool
    // printed it.
    if (v6) t->family = "ip6";
    return t;
  }
  // Forward spots only: the DNS opening is made for the tunnel's IPv4 address, so IPv6 has no
  // input spots.
  Result<std::vector<FwSpot>> spots6(const Context& ctx) {
    auto nft = listNft(ctx);
    if (!nft) return nft.error();
    auto legacy = listLegacy(ctx, true);
    if (!legacy) return legacy.error();
    return forwardSpots6(*nft, legacy->get());
  }
  // Forward and input spots go into one list, so that opening, undo and status treat them alike;
  // each spot's hook tells them apart later. Forward spots come first and are opened first.
  Result<std::vector<FwSpot>> spots(const Context& ctx) {
    auto nft = listNft(ctx);
    if (!nft) return nft.error();
    auto legacy = listLegacy(ctx);
    if (!legacy) return legacy.error();
    std::vector<FwSpot> out = forwardSpots(*nft, legacy->get());
    for (FwSpot& s : inputSpots(*nft, legacy->get())) out.push_back(std::move(s));
    return out;
  }
  // The tunnel's own IPv4 address: where the DNS forwarder listens.
  Result<Addr> selfAddr(const Context& ctx, const std::string& tun) {
    Output o = run_.run(ctx, "ip", {"-4", "-o", "addr", "show", "dev", tun});
    if (o.err) return wrapOp("读取隧道网卡地址", o.err);
    auto a = parseIfAddr4(o.out);
    if (!a) return Errorf("wux: 隧道网卡 {} 没有 IPv4 地址", tun);
    return *a;
  }
  // The spot's chain as it is now; an empty chain when it is gone.
  Result<FwChain> listed(const Context& ctx, const FwSpot& s) {
    // The chain is read anew because rules are deleted by handle or by their printed text, and
    // both must match the firewall as it stands now.
    if (s.tool == "nft") {
      auto tables = listNft(ctx);
      if (!tables) return tables.error();
      for (const FwTable& t : *tables)
        if (t.family == s.family && t.name == s.table)
          if (const FwChain* c = t.chain(s.chain)) return *c;
      // A missing chain is not an error: in an empty one fwDelete finds nothing to delete and
      // fwTagged counts 0.
      return FwChain{s.chain};
    }
    // If the legacy table has been unloaded, its rules went with it; running the tool would load
    // the table again.
    if (s.tool.ends_with("-legacy") && !legacyInUse(s.tool == "ip6tables-legacy")) return FwChain{s.chain};
    Output o = run_.run(ctx, s.tool, {"-w", "5", "-t", s.table, "-S", s.chain});
    if (o.err) {
      if (isGone(o.err)) return FwChain{s.chain};
      return wrapOp("读取防火墙规则", o.err);
    }
    const FwTable t = parseIptablesRules(o.out);
    const FwChain* c = t.chain(s.chain);
    return c ? *c : FwChain{s.chain};
  }
  // Deletes the spot's rules with the tag; how many there were.
  Result<size_t> deleteTagged(const Context& ctx, const FwSpot& s, const std::string& tag) {
    // Safe to repeat: rules are found by tag, so a second call finds none and returns 0.
    auto c = listed(ctx, s);
    if (!c) return c.error();
    std::vector<Error> errs;
    // A failed command does not stop the others, so as many tagged rules as possible go.
    for (const FwCommand& cmd : fwDelete(s, *c, tag))
      if (Error e = run_.runInput(ctx, cmd.input, cmd.tool, cmd.args).err) errs.push_back(e);
    if (Error e = Join(std::move(errs))) return wrapOp(fmt::format("删除防火墙放行规则({} {})", s.label, s.chain), e);
    // Counts the listing taken before the deletes, so this is how many rules had still been there.
    // It is reached only when all the deletes succeeded.
    return fwTagged(*c, tag);
  }
  // self: the tunnel's address, for an input spot.
  Error insert(const Context& ctx, const FwSpot& s, const std::string& tun, const std::string& x, const Prefix& net,
               const Addr& self, const std::string& tag) {
    // An input spot gets the DNS rules and needs a valid `self`; any other gets the forward pair
    // and ignores it.
    const bool input = s.hook == "input";
    // With iptables each rule is a command of its own, so a failure at the second leaves the first
    // in place. The caller removes it by tag, which is why openSpots notes the spot before calling
    // here.
    for (const FwCommand& cmd : input ? fwInsertDNS(s, tun, net, self, tag) : fwInsert(s, tun, x, net, tag))
      if (Error e = run_.runInput(ctx, cmd.input, cmd.tool, cmd.args).err)
        return wrapOp(fmt::format("在防火墙({} {})里放行{}", s.label, s.chain, input ? "朋友的 DNS 查询" : "转发流量"), e);
    return {};
  }
  // Why a spot cannot be opened, or "".
  std::string blocked(const FwSpot& s) const {
    const char* what = s.hook == "input" ? "朋友发给本机的 DNS 查询" : "转发流量";
    // nftables lets only the process that owns such a table change it, so no tool could insert
    // here and the spot is given up before trying.
    if (s.owned)
      return fmt::format("本机防火墙丢弃{}({}),它的表 {} 只许创建它的程序改动,wux 无法放行", what, s.label, s.table);
    if (!o_.haveTool(s.tool))
      return fmt::format("本机防火墙丢弃{}({}),放行它需要 {} 命令,但找不到", what, s.label, s.tool);
    return "";
  }
  using Finder = Result<std::vector<FwSpot>> (LinuxExit::*)(const Context&);
  // The finder is kept for later: firewallStatus repeats the same search to see whether new
  // dropping chains have appeared since.
  Result<Applied> openSpots(const Context& ctx, Finder find, const std::string& tun, const std::string& x,
                            const Prefix& net, const std::string& tag, journal::Recorder* j);
  Error restoreOpened(const Context& ctx, const std::vector<Opened>& opened, const std::string& tag,
                      journal::Recorder* j, bool report);
  std::string firewallStatus(const Context& ctx, Finder find, const std::vector<Opened>& opened,
                             const std::string& tag);

  Runner& run_;
  LinuxOptions o_;
};

// The tag of a run's rules: "wux-" and the journal's tag.
Result<std::string> runTag(journal::Recorder* j) {
  // With a journal, all rules of a run share its tag, so a record read back later leads to them.
  // Without one a fresh tag is drawn, and just the closures in Applied know it.
  if (j) return "wux-" + j->Tag();
  auto t = journal::NewTag();
  if (!t) return t.error();
  return "wux-" + *t;
}

Result<Applied> LinuxExit::openFirewall(const Context& ctx, const std::string& tun, const std::string& x,
                                        journal::Recorder* j) {
  auto tag = runTag(j);
  if (!tag) return tag.error();
  return openSpots(ctx, &LinuxExit::spots, tun, x, overlayNet(), *tag, j);
}

// The IPv6 rules carry a tag of their own: in an inet chain they sit
// beside the IPv4 ones, and each set is deleted and counted apart.
Result<Applied> LinuxExit::openForward6(const Context& ctx, const std::string& tun, const std::string& x,
                                        const Prefix& overlay6, journal::Recorder* j) {
  if (!overlay6.addr().Is6()) return Errorf("wux: {} 不是 IPv6 网段", overlay6);
  // Both names end up in firewall rules, so they are checked before anything is recorded or
  // inserted.
  if (!ifNameOK(tun) || !ifNameOK(x)) return Errorf("wux: 网卡名不对: {} {}", Quote(tun), Quote(x));
  auto tag = runTag(j);
  if (!tag) return tag.error();
  return openSpots(ctx, &LinuxExit::spots6, tun, x, overlay6, *tag + "-6", j);
}

Result<Applied> LinuxExit::openSpots(const Context& ctx, Finder find, const std::string& tun, const std::string& x,
                                     const Prefix& net, const std::string& tag, journal::Recorder* j) {
  // Opens all the spots or none: the first one that is blocked, cannot be recorded or fails to
  // insert undoes those before it.
  auto found = (this->*find)(ctx);
  if (!found) return Errorf("wux: {}", W(found.error()));
  // Shared, because both the undo and the status closure need the list after this function has
  // returned.
  auto opened = std::make_shared<std::vector<Opened>>();
  // Rolls back with a background context, since ctx may be the very thing that was cancelled. The
  // rollback's own errors are dropped in favour of the first one, and missing rules are not
  // reported, as a half-opened spot rightly has fewer than two.
  auto fail = [&](const Error& e) {
    (void)restoreOpened(Context::Background(), *opened, tag, j, false);
    return e;
  };
  Addr self;
  for (const FwSpot& s : *found) {
    if (std::string why = blocked(s); !why.empty()) return fail(Errorf("wux: {}", why));
    // The address is looked up at the first input spot and then reused, so a host with none to
    // open does not need it.
    if (s.hook == "input" && !self.IsValid()) {
      auto a = selfAddr(ctx, tun);
      if (!a) return fail(a.error());
      self = *a;
    }
    // The record holds what undo needs to find the rules without this process: tool, family,
    // table, chain and tag.
    auto seq = record(j, "fw-rule",
                      {{"tool", s.tool}, {"family", s.family}, {"table", s.table}, {"chain", s.chain},
                       {"label", s.label}, {"tag", tag}});
    if (!seq) return fail(seq.error());
    // The spot joins the list before the insert, so that a failure halfway through its rules is
    // cleaned up too.
    opened->push_back(Opened{s, *seq});
    if (Error e = insert(ctx, s, tun, x, net, self, tag)) return fail(e);
  }
  Applied a;
  a.undo = [this, opened, tag, j](const Context& c) { return restoreOpened(c, *opened, tag, j, true); };
  a.status = [this, find, opened, tag](const Context& c) { return firewallStatus(c, find, *opened, tag); };
  return a;
}

// Last opened first. With `report`, a spot whose rules are no longer all
// there (the firewall was changed meanwhile) is reported; the rest go on.
Error LinuxExit::restoreOpened(const Context& ctx, const std::vector<Opened>& opened, const std::string& tag,
                               journal::Recorder* j, bool report) {
  std::vector<Error> errs;
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    auto n = deleteTagged(ctx, it->spot, tag);
    if (!n) {
      errs.push_back(n.error());
      // The record stays open, because rules may still be in place.
      continue;
    }
    markDone(j, it->seq);
    // Every opened spot got two rules: out and back for forward, udp and tcp for input. A count of
    // 0 or 1 means somebody removed some; the record is closed all the same, as nothing of ours is
    // left.
    if (report && *n < 2)
      errs.push_back(Errorf("wux: 防火墙({} {} {})里的放行规则已经不在了:防火墙在共享期间被改动过", it->spot.label,
                            it->spot.table, it->spot.chain));
  }
  return Join(std::move(errs));
}

// Checks two things in turn: that our rules are still where they were put, then that no other
// chain has begun to drop the traffic.
std::string LinuxExit::firewallStatus(const Context& ctx, Finder find, const std::vector<Opened>& opened,
                                      const std::string& tag) {
  for (const Opened& o : opened) {
    auto c = listed(ctx, o.spot);
    // A chain that cannot be listed is passed over, so only a listing that lacks our rules counts
    // as a change.
    if (c && fwTagged(*c, tag) < 2) return kStatusFwChanged;
  }
  auto now = (this->*find)(ctx);
  if (!now) return "";
  for (const FwSpot& s : *now) {
    bool known = false;
    // An opened spot turns up in the search again, because our accept rules do not alter the drop
    // policy or drop rules that made it one. Only a spot not opened before is news.
    for (const Opened& o : opened) known = known || o.spot == s;
    if (!known) return kStatusFwDrop;
  }
  return "";
}

// Changes nothing on the host. An empty Status means it can serve as an exit; an error is returned
// only when the firewall could not be read.
Result<ExitCheck> LinuxExit::check(const Context& ctx, const std::string& x) {
  ExitCheck c;
  if (!o_.haveTool("nft")) {
    c.Status = kStatusNoNAT;
    c.Detail = "本机找不到 nft 命令,没法给朋友的流量做 NAT(请安装 nftables)";
    return c;
  }
  // Tested before listLegacy, which would return an error for the same case; here it becomes a
  // status with an explanation.
  if (legacyInUse() && !o_.haveTool("iptables-legacy")) {
    c.Status = kStatusFwDrop;
    c.Detail = "本机在用 iptables-legacy 的规则,但找不到 iptables-legacy 命令,无法检查和放行转发流量";
    return c;
  }
  auto nft = listNft(ctx);
  if (!nft) return nft.error();
  auto legacy = listLegacy(ctx);
  if (!legacy) return legacy.error();
  for (const FwSpot& s : forwardSpots(*nft, legacy->get())) {
    // Several chains can carry one label, such as two of ufw's, and each label is listed once.
    if (std::find(c.Firewalls.begin(), c.Firewalls.end(), s.label) == c.Firewalls.end()) c.Firewalls.push_back(s.label);
    // The first reason found is kept, but the loop runs on so that Firewalls is complete.
    if (std::string why = blocked(s); !why.empty() && c.Status.empty()) {
      c.Status = kStatusFwDrop;
      c.Detail = why;
    }
  }
  // An input drop only costs the friend's DNS, opened the same way; one
  // that cannot be opened is said before the code like the others.
  for (const FwSpot& s : inputSpots(*nft, legacy->get())) {
    if (std::string why = blocked(s); !why.empty() && c.Status.empty()) {
      c.Status = kStatusFwDrop;
      c.Detail = why;
    }
  }
  if (!c.Status.empty()) return c;
  auto fwd = readSysctl(run_, ctx, forwardingSetting());
  // Trouble only when forwarding is off and cannot be switched on. Already "1" passes even with an
  // unwritable file, and a failed read is not held against the host.
  if (fwd && *fwd != "1" && ::access(o_.forwardingFile.c_str(), W_OK) != 0) {
    c.Status = kStatusNoForward;
    c.Detail = fmt::format("本机无法打开 IP 转发({} 不可写),不能当提供方", o_.forwardingFile);
    return c;
  }
  // A dry run of the NAT table: the kernel checks it, nothing is loaded.
  if (Error e = run_.runInput(ctx, nftConf("utun", x, overlayNet()), "nft", {"-c", "-f", "-"}).err) {
    c.Status = kStatusNoNAT;
    c.Detail = fmt::format("本机的 nftables 做不了 NAT(内核缺 nat 支持?): {}", e.text());
  }
  return c;
}

// Works from a journal record alone, without the closures of the run that wrote it. nullopt means
// the operation is not one of this backend's; an empty Error means it was undone.
std::optional<Error> LinuxExit::undo(const Context& ctx, const journal::Record& r) {
  if (r.op == "nft-table") {
    const std::string table = argString(r, "table");
    // Matches "wux_utun" and "wux_utun7" but not "wux_utun7x" or "filter", so a damaged record
    // cannot delete a table of the host's.
    static const std::regex re("wux_utun[0-9]*");
    const std::string family = argString(r, "family");
    if ((family != "ip" && family != "ip6") || !std::regex_match(table, re))
      return Errorf("wux: 日志里的 nft 表不是 wux 的: {}", Quote(table));
    Error e = run_.runQuiet(ctx, "nft", {"delete", "table", family, table});
    // A table that is already gone counts as undone, so the same record can be replayed.
    return isGone(e) ? Error() : wrapOp("还原 pf 默认规则", e);
  }
  if (r.op == "ifb") return undoIfb(run_, ctx, r);
  if (r.op == "fw-rule") {
    // `owned` and `hook` stay at their defaults, as deleting uses neither.
    FwSpot s{argString(r, "tool"), argString(r, "family"), argString(r, "table"), argString(r, "chain"), argString(r, "label")};
    const std::string tag = argString(r, "tag");
    // Accepts "wux-12", "wux-12-ab3f" and, for the IPv6 rules, "wux-12-ab3f-6".
    static const std::regex tagRe("wux-[0-9]+(-[0-9a-f]+)?(-6)?");
    const bool tool = s.tool == "nft" || s.tool == "iptables-nft" || s.tool == "iptables-legacy" ||
                      s.tool == "ip6tables-nft" || s.tool == "ip6tables-legacy";
    if (!tool || (s.family != "ip" && s.family != "ip6" && s.family != "inet") || !fwNameOK(s.table) || !fwNameOK(s.chain) ||
        !std::regex_match(tag, tagRe))
      return Errorf("wux: 日志里的防火墙记录不对: {} {} {} {}", Quote(s.tool), Quote(s.table), Quote(s.chain), Quote(tag));
    auto n = deleteTagged(ctx, s, tag);
    // The count is ignored: finding no rules left is as good as deleting them.
    return n ? Error() : n.error();
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Exit> newLinuxExit(Runner& r, LinuxOptions o) { return std::make_unique<LinuxExit>(r, std::move(o)); }

}  // namespace wux::tunnel
