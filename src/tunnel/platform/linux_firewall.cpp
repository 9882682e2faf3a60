// The host's firewall on the forward path (Linux), as values: the ruleset
// read from nft's JSON or from `iptables -S`, the places where a drop would
// win over the tunnel's traffic, and the commands that insert and delete
// our tagged accept rules there. No command is run here.
//
// nftables evaluates every base chain at a hook; an accept in one of them
// does not stop a drop in another, so each chain that can drop gets rules
// of its own. Tables that iptables manages are edited with iptables (native
// nft edits make them unreadable to it); native tables are edited through
// nft's JSON input, where table and chain names need no quoting (nft's
// command syntax cannot name a chain called, say, "fwd").
#include <set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {

// The pointer leads into `chains` and is good only until that vector grows. Null means the table
// has no such chain, which happens for jump targets that were never listed.
const FwChain* FwTable::chain(std::string_view n) const {
  for (const FwChain& c : chains)
    if (c.name == n) return &c;
  return nullptr;
}

namespace {

// A missing or non-string field reads as "". A regular chain has no hook in nft's JSON, so its
// hook becomes "" and it matches no hook searched for.
std::string str(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Verdicts anywhere in a rule's expressions (verdict maps included).
void scanVerdicts(const Json& v, FwChain& c) {
  // In a verdict map the verdicts sit inside nested arrays, as in ["eth0", {"drop": null}], so
  // every array and object is walked. The conditions beside a verdict are not weighed: a drop for
  // one port marks the chain as much as a drop of everything.
  if (v.is_array()) {
    for (const Json& e : v) scanVerdicts(e, c);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "drop" || it.key() == "reject") c.drops = true;
    if ((it.key() == "jump" || it.key() == "goto") && it->is_object()) {
      if (std::string t = str(*it, "target"); !t.empty()) c.jumps.push_back(t);
      // The target is all a jump holds of interest, so its object is not searched further.
      continue;
    }
    scanVerdicts(*it, c);
  }
}

// Takes the flags as a single string or as an array of strings.
bool hasFlag(const Json& table, const char* flag) {
  auto it = table.find("flags");
  if (it == table.end()) return false;
  if (it->is_string()) return it->get<std::string>() == flag;
  if (it->is_array())
    for (const Json& f : *it)
      if (f.is_string() && f.get<std::string>() == flag) return true;
  return false;
}

// The pointer leads into `ts` and is void after the next table is appended, so callers use it at
// once.
FwTable* findTable(std::vector<FwTable>& ts, const std::string& family, const std::string& name) {
  for (FwTable& t : ts)
    if (t.family == family && t.name == name) return &t;
  return nullptr;
}

// The base chain iptables names after a hook ("forward": FORWARD).
std::string iptChain(const std::string& hook) {
  // Maps ASCII letters by hand, so the result does not depend on the locale.
  std::string out = hook;
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// The signs are the name "filter" and a base chain with the upper-case name at its own hook. A
// native table called "filter" with a chain "forward" does not pass and is edited with nft.
bool isIptablesTable(const FwTable& t, const std::string& hook, const std::string& family) {
  const FwChain* f = t.chain(iptChain(hook));
  return t.family == family && t.name == "filter" && f && f->hook == hook;
}

// Every chain reachable from start (itself included).
std::set<std::string> reach(const FwTable& t, const std::string& start) {
  // `seen` doubles as the guard against loops: a chain is queued only when first met. Names
  // without a chain in the table stay in the set, so callers look each one up again.
  std::set<std::string> seen{start};
  std::vector<std::string> todo{start};
  while (!todo.empty()) {
    const FwChain* c = t.chain(todo.back());
    todo.pop_back();
    if (!c) continue;
    for (const std::string& j : c->jumps)
      if (seen.insert(j).second) todo.push_back(j);
  }
  return seen;
}

// Errs on the side of yes: a drop policy, or one drop or reject in any chain reached by jumps, is
// enough. A needless accept rule costs little, while a missed drop would cut the tunnel off.
bool canDrop(const FwTable& t, const FwChain& base) {
  if (base.policy == "drop") return true;
  for (const std::string& n : reach(t, base.name))
    if (const FwChain* c = t.chain(n); c && c->drops) return true;
  return false;
}

// The order decides when several tools share a table: one with both DOCKER-USER and ufw- chains is
// labelled "Docker".
std::string labelOf(const FwTable& t, bool iptables) {
  if (t.chain("DOCKER-USER") || t.chain("DOCKER")) return "Docker";
  for (const FwChain& c : t.chains)
    if (c.name.starts_with("ufw-")) return "ufw";
  if (t.name == "firewalld") return "firewalld";
  return iptables ? "iptables" : "nftables";
}

// Where rules for FORWARD (INPUT) go in a table iptables manages: the
// chains the tools document for their users, when FORWARD reaches them.
std::string userChain(const FwTable& t, const std::string& hook = "forward") {
  const std::string base = iptChain(hook);
  // DOCKER-USER is taken only for forward and only when FORWARD jumps to it directly. Otherwise
  // rules put there would not be seen by the traffic.
  if (const FwChain* f = t.chain(base); f && hook == "forward")
    for (const std::string& j : f->jumps)
      if (j == "DOCKER-USER") return j;
  const std::string ufw = "ufw-user-" + hook;
  // The chain must be both reachable and present: reach also returns names of targets that the
  // table does not list.
  if (reach(t, base).contains(ufw) && t.chain(ufw)) return ufw;
  return base;
}

// The chains at a hook that can drop, for forwardSpots, inputSpots and
// forwardSpots6 (family "ip6": ip6 and inet tables, ip6tables).
std::vector<FwSpot> spotsAt(const std::string& hook, const std::vector<FwTable>& nft, const FwTable* legacy,
                            const std::string& family = "ip") {
  // The family picks the tool, and with it the names "iptables-nft" and "iptables-legacy" or their
  // ip6tables counterparts, which undo later checks against its list.
  const std::string ipt = family == "ip6" ? "ip6tables" : "iptables";
  std::vector<FwSpot> out;
  for (const FwTable& t : nft) {
    // An inet table sees both IPv4 and IPv6, so it is searched for either family.
    if (t.family != family && t.family != "inet") continue;
    // wux's own tables (a run's fence and NAT, the engine-port guard) are
    // not the host's firewall: what they drop stays dropped.
    if (t.name.starts_with("wux_")) continue;
    const bool managed = isIptablesTable(t, hook, family);
    for (const FwChain& c : t.chains) {
      // Chains of other types, such as nat, are left out, as are those from which no drop can be
      // reached.
      if (c.hook != hook || c.type != "filter" || !canDrop(t, c)) continue;
      // In a table iptables manages, only the built-in chain goes through iptables. Another base
      // chain at the same hook gets an nft spot by its own name.
      if (managed && c.name == iptChain(hook)) {
        out.push_back(FwSpot{ipt + "-nft", family, t.name, userChain(t, hook), labelOf(t, true), t.owned, hook});
      } else {
        // Keeps the table's own family, "inet" for instance, as nft needs it to find the table;
        // the tunnel's family shows only in the rules.
        out.push_back(FwSpot{"nft", t.family, t.name, c.name, labelOf(t, false), t.owned, hook});
      }
    }
  }
  if (legacy) {
    const FwChain* f = legacy->chain(iptChain(hook));
    if (f && canDrop(*legacy, *f)) {
      std::string label = labelOf(*legacy, true);
      // Names the tool when no front end was recognised, and adds it otherwise: "iptables-legacy",
      // but "ufw(iptables-legacy)".
      label = label == "iptables" ? ipt + "-legacy" : label + "(" + ipt + "-legacy)";
      // `owned` is false because legacy tables have no owner flag.
      out.push_back(FwSpot{ipt + "-legacy", family, "filter", userChain(*legacy, hook), label, false, hook});
    }
  }
  return out;
}

}  // namespace

// Builds the tables in one pass, so a chain must come after its table and a rule after its chain.
// An item whose parent has not been seen is dropped silently; malformed JSON is an error.
Result<std::vector<FwTable>> parseNftRuleset(std::string_view json) {
  // Anything the tool printed around the JSON (a warning) is skipped.
  const size_t start = json.find('{');
  const size_t end = json.rfind('}');
  if (start == std::string_view::npos || end == std::string_view::npos || end < start)
    return Errorf("wux: nft 的输出不是 JSON: {}", Quote(json.substr(0, 120)));
  auto doc = ParseJSON(json.substr(start, end - start + 1));
  if (!doc || !doc->is_object()) return Errorf("wux: nft 的输出不是 JSON: {}", Quote(json.substr(0, 120)));
  auto list = doc->find("nftables");
  if (list == doc->end() || !list->is_array()) return Error("wux: nft 的输出里没有 nftables 列表");
  std::vector<FwTable> out;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    if (auto t = item.find("table"); t != item.end() && t->is_object()) {
      // The "owner" flag becomes `owned`, which makes a dropping chain in this table one that
      // cannot be opened.
      out.push_back(FwTable{str(*t, "family"), str(*t, "name"), hasFlag(*t, "owner"), {}});
    } else if (auto c = item.find("chain"); c != item.end() && c->is_object()) {
      FwTable* t = findTable(out, str(*c, "family"), str(*c, "table"));
      if (t) t->chains.push_back(FwChain{str(*c, "name"), str(*c, "hook"), str(*c, "type"), str(*c, "policy")});
    } else if (auto r = item.find("rule"); r != item.end() && r->is_object()) {
      FwTable* t = findTable(out, str(*r, "family"), str(*r, "table"));
      if (!t) continue;
      for (FwChain& ch : t->chains) {
        if (ch.name != str(*r, "chain")) continue;
        auto h = r->find("handle");
        // The handle is how fwDelete names a native rule, so the rule text stays empty. The
        // comment is kept to recognise our own rules by tag.
        ch.rules.push_back(FwRule{h != r->end() && h->is_number_unsigned() ? h->get<uint64_t>() : 0,
                                  str(*r, "comment"), ""});
        // Verdicts are gathered on the chain, not the rule, since canDrop asks only whether a
        // chain holds one.
        if (auto e = r->find("expr"); e != r->end()) scanVerdicts(*e, ch);
      }
    }
  }
  return out;
}

// Reads the output of -S for the filter table or for one chain of it. Lines of fewer than two
// words or of another kind are skipped.
FwTable parseIptablesRules(std::string_view text) {
  FwTable t{"ip", "filter", false, {}};
  // Finds the chain or creates it. The reference is void once another chain is added, so it is
  // used only within the line being read.
  auto chainOf = [&](const std::string& name) -> FwChain& {
    for (FwChain& c : t.chains)
      if (c.name == name) return c;
    t.chains.push_back(FwChain{name});
    return t.chains.back();
  };
  std::vector<std::pair<std::string, std::string>> targets;  // chain, -j/-g target
  for (const std::string& raw : Split(text, '\n')) {
    std::vector<std::string> f;
    for (const std::string& w : Split(TrimSpace(raw), ' '))
      if (!w.empty()) f.push_back(w);
    if (f.size() < 2) continue;
    if (f[0] == "-P" && f.size() >= 3) {
      // Only built-in chains have a policy, so a -P line marks a base chain: "-P FORWARD DROP"
      // gives hook "forward" and policy "drop", the spelling nft uses, and canDrop works on both.
      FwChain& c = chainOf(f[1]);
      c.policy = ToLower(f[2]);
      c.type = "filter";
      c.hook = ToLower(f[1]);
    } else if (f[0] == "-N") {
      chainOf(f[1]);
    } else if (f[0] == "-A") {
      FwChain& c = chainOf(f[1]);
      FwRule r;
      // Keeps what follows the chain's name, ready to be passed to -D. For "-A FORWARD -i eth0 -j
      // ACCEPT" the cut is at 2 + 1 + 7 = 10, which leaves "-i eth0 -j ACCEPT" after trimming.
      r.spec = std::string(TrimSpace(TrimSpace(raw).substr(f[0].size() + 1 + f[1].size())));
      for (size_t i = 2; i + 1 < f.size(); ++i) {
        if (f[i] == "--comment") {
          r.comment = f[i + 1];
          // Quotes around the comment are taken off, so that it compares equal to the bare tag.
          // The size test keeps a lone quote mark from counting as both ends.
          if (r.comment.size() >= 2 && r.comment.front() == '"' && r.comment.back() == '"')
            r.comment = r.comment.substr(1, r.comment.size() - 2);
        }
        if (f[i] == "-j" || f[i] == "-g") {
          if (f[i + 1] == "DROP" || f[i + 1] == "REJECT") c.drops = true;
          // Names are stored rather than references, and sorted out once all chains are known, so
          // the order of the lines does not matter.
          targets.emplace_back(c.name, f[i + 1]);
        }
      }
      c.rules.push_back(std::move(r));
    }
  }
  // A target is a jump when it names a chain of the table (not ACCEPT, LOG, ...).
  for (const auto& [from, to] : targets)
    if (t.chain(to)) chainOf(from).jumps.push_back(to);
  return t;
}

// For IPv4; `legacy` may be null when the legacy table is not in use.
std::vector<FwSpot> forwardSpots(const std::vector<FwTable>& nft, const FwTable* legacy) {
  return spotsAt("forward", nft, legacy);
}

std::vector<FwSpot> inputSpots(const std::vector<FwTable>& nft, const FwTable* legacy) {
  return spotsAt("input", nft, legacy);
}

// `legacy6` is what ip6tables-legacy listed, or null.
std::vector<FwSpot> forwardSpots6(const std::vector<FwTable>& nft, const FwTable* legacy6) {
  return spotsAt("forward", nft, legacy6, "ip6");
}

namespace {

OrderedJson nftMatch(OrderedJson left, OrderedJson right, const char* op = "==") {
  OrderedJson m;
  m["match"] = {{"op", op}, {"left", std::move(left)}, {"right", std::move(right)}};
  return m;
}

// The comment is the one mark by which fwDelete and fwTagged know the rule again, so each inserted
// rule must carry the tag.
OrderedJson nftRule(const FwSpot& s, const std::string& tag, OrderedJson expr) {
  OrderedJson r;
  r["family"] = s.family;
  r["table"] = s.table;
  r["chain"] = s.chain;
  r["comment"] = tag;
  r["expr"] = std::move(expr);
  return r;
}

}  // namespace

// Makes exactly two tagged rules, a number restoreOpened and firewallStatus rely on. Outbound
// traffic from the tunnel's network is accepted in any state; inbound only as replies, so the
// uplink side cannot open connections into the tunnel.
std::vector<FwCommand> fwInsert(const FwSpot& s, const std::string& tun, const std::string& x, const Prefix& o,
                                const std::string& tag) {
  const std::string net = o.Masked().String();
  if (s.tool != "nft") {
    // Position 1 is the head of the chain, so the accept is met before any drop rule already in
    // it.
    const std::vector<std::string> head{"-w", "5", "-t", s.table, "-I", s.chain, "1"};
    auto cmd = [&](std::vector<std::string> tail) {
      std::vector<std::string> a = head;
      a.insert(a.end(), tail.begin(), tail.end());
      return FwCommand{s.tool, a, ""};
    };
    // The second command lands above the first, which changes nothing: the two match opposite
    // directions.
    return {cmd({"-i", tun, "-o", x, "-s", net, "-m", "comment", "--comment", tag, "-j", "ACCEPT"}),
            cmd({"-i", x, "-o", tun, "-d", net, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-m",
                 "comment", "--comment", tag, "-j", "ACCEPT"})};
  }
  auto meta = [](const char* k) { return OrderedJson{{"meta", {{"key", k}}}}; };
  // In an inet chain the payload protocol also limits the rule to one IP version, so it has to
  // follow the prefix's family.
  const char* proto = o.addr().Is6() ? "ip6" : "ip";
  auto addr = [proto](const char* field) { return OrderedJson{{"payload", {{"protocol", proto}, {"field", field}}}}; };
  OrderedJson prefix = {{"prefix", {{"addr", o.Masked().addr().String()}, {"len", o.Bits()}}}};
  OrderedJson accept = {{"accept", nullptr}};
  OrderedJson out = OrderedJson::array({nftMatch(meta("iifname"), tun), nftMatch(meta("oifname"), x),
                                        nftMatch(addr("saddr"), prefix), accept});
  // "in" with a list matches when the connection has either state; the default "==" is for single
  // values.
  OrderedJson back = OrderedJson::array({nftMatch(meta("iifname"), x), nftMatch(meta("oifname"), tun),
                                         nftMatch(addr("daddr"), prefix),
                                         nftMatch({{"ct", {{"key", "state"}}}}, {"established", "related"}, "in"),
                                         accept});
  OrderedJson doc;
  // "insert" puts a rule at the head of the chain, where "add" would put it behind the drops. Both
  // rules go in one document, so nft takes both or neither.
  doc["nftables"] = OrderedJson::array({OrderedJson{{"insert", {{"rule", nftRule(s, tag, out)}}}},
                                        OrderedJson{{"insert", {{"rule", nftRule(s, tag, back)}}}}});
  return {FwCommand{"nft", {"-j", "-f", "-"}, DumpCompact(doc)}};
}

// Opens port 53 on the tunnel's own address alone, for sources inside the tunnel's network
// arriving on its interface. `self` must be a valid IPv4 address; openSpots looks it up before the
// first input spot.
std::vector<FwCommand> fwInsertDNS(const FwSpot& s, const std::string& tun, const Prefix& o, const Addr& self,
                                   const std::string& tag) {
  const std::string net = o.Masked().String();
  std::vector<FwCommand> cmds;
  if (s.tool != "nft") {
    // DNS falls back to TCP when an answer does not fit in a datagram, so both protocols need a
    // rule. That again makes two per spot.
    for (const char* proto : {"udp", "tcp"})
      cmds.push_back(FwCommand{s.tool,
                               {"-w", "5", "-t", s.table, "-I", s.chain, "1", "-i", tun, "-s", net, "-d",
                                self.String() + "/32", "-p", proto, "--dport", "53", "-m", "comment", "--comment", tag,
                                "-j", "ACCEPT"},
                               ""});
    return cmds;
  }
  // The protocol is fixed to "ip", as input spots are searched for IPv4 only.
  auto ip = [](const char* field) { return OrderedJson{{"payload", {{"protocol", "ip"}, {"field", field}}}}; };
  OrderedJson prefix = {{"prefix", {{"addr", o.Masked().addr().String()}, {"len", o.Bits()}}}};
  OrderedJson rules = OrderedJson::array();
  for (const char* proto : {"udp", "tcp"}) {
    OrderedJson port = {{"payload", {{"protocol", proto}, {"field", "dport"}}}};
    OrderedJson expr = OrderedJson::array({nftMatch({{"meta", {{"key", "iifname"}}}}, tun), nftMatch(ip("saddr"), prefix),
                                           nftMatch(ip("daddr"), self.String()), nftMatch(port, 53),
                                           OrderedJson{{"accept", nullptr}}});
    // The rule names the spot's family, table and chain, and nft takes the pair as one
    // transaction.
    rules.push_back(OrderedJson{{"insert", {{"rule", nftRule(s, tag, std::move(expr))}}}});
  }
  OrderedJson doc;
  doc["nftables"] = std::move(rules);
  return {FwCommand{"nft", {"-j", "-f", "-"}, DumpCompact(doc)}};
}

std::optional<Addr> parseIfAddr4(std::string_view text) {
  for (const std::string& line : Split(text, '\n')) {
    std::vector<std::string> f;
    for (const std::string& w : Split(TrimSpace(line), ' '))
      if (!w.empty()) f.push_back(w);
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] != "inet") continue;
      if (auto p = ParsePrefix(f[i + 1]); p && p->addr().Is4()) return p->addr();
      if (auto a = ParseAddr(f[i + 1]); a && a->Is4()) return *a;
    }
  }
  return std::nullopt;
}

// `listed` must be a fresh reading of the spot's chain, since its handles and rule texts go
// straight into the commands. No tagged rule means no commands.
std::vector<FwCommand> fwDelete(const FwSpot& s, const FwChain& listed, const std::string& tag) {
  std::vector<FwCommand> cmds;
  OrderedJson dels = OrderedJson::array();
  for (const FwRule& r : listed.rules) {
    // The whole comment must be equal, so the tag "wux-12-ab" does not catch the IPv6 rules tagged
    // "wux-12-ab-6".
    if (r.comment != tag) continue;
    if (s.tool == "nft") {
      dels.push_back({{"delete",
                       {{"rule", {{"family", s.family}, {"table", s.table}, {"chain", s.chain}, {"handle", r.handle}}}}}});
      continue;
    }
    // iptables deletes by repeating the rule, so the kept text follows -D as separate words. A
    // position number would shift as soon as an earlier rule was deleted.
    std::vector<std::string> args{"-w", "5", "-t", s.table, "-D", s.chain};
    for (const std::string& w : Split(r.spec, ' '))
      if (!w.empty()) args.push_back(w);
    cmds.push_back(FwCommand{s.tool, args, ""});
  }
  // Native deletes are gathered into one document and so succeed or fail together; for iptables
  // the list is empty and nothing is added.
  if (!dels.empty()) {
    OrderedJson doc;
    doc["nftables"] = std::move(dels);
    cmds.push_back(FwCommand{"nft", {"-j", "-f", "-"}, DumpCompact(doc)});
  }
  return cmds;
}

// A fully opened spot gives 2; the callers take anything less as a sign that the firewall was
// changed.
size_t fwTagged(const FwChain& c, const std::string& tag) {
  size_t n = 0;
  for (const FwRule& r : c.rules) n += r.comment == tag ? 1 : 0;
  return n;
}

}  // namespace wux::tunnel
