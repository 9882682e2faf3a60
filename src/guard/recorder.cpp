#include "guard/recorder.hpp"

#include "base/text.hpp"
#include "guard/system.hpp"

namespace wux::guard {

namespace {

std::string arg(const Json& args, const char* name) {
  const Json* v = Member(args, name);
  return v && v->is_string() ? v->get<std::string>() : "";
}

bool ifNameOK(std::string_view s) {
  if (s.empty() || s.size() > 15 || s[0] == '-') return false;
  for (char c : s)
    if (c == '/' || c <= ' ' || c == 0x7f) return false;
  return true;
}

// A pinned address: one global unicast host ("2001:db8::3/128" on Linux,
// "2001:db8::3" on macOS).
bool pinOK(const std::string& dst) {
  if (auto p = ParsePrefix(dst)) return p->addr().Is6() && p->Bits() == 128 && globalUnicast().Contains(p->addr());
  auto a = ParseAddr(dst);
  return a && a->Is6() && globalUnicast().Contains(*a);
}

Error checkRecord(const Change& c) {
  const std::string dst = arg(c.args, "dst");
  if (c.op == "ip6-pin") {
    const std::string via = arg(c.args, "via");
    if (!pinOK(dst) || !ifNameOK(arg(c.args, "dev")) || (!via.empty() && !ParseAddr(via)))
      return Errorf("wux: 日志里的 IPv6 路由记录不对: {} {}", Quote(dst), Quote(arg(c.args, "dev")));
  } else if (c.op == "ip6-unreachable" || c.op == "ip6-reject") {
    const Json* metric = Member(c.args, "metric");
    if (dst != globalUnicast().String() || (metric && !metric->is_number_integer()))
      return Errorf("wux: 日志里的 IPv6 路由记录不对: {}", Quote(dst));
  } else if (c.op == "ip6-tunnel") {
    const std::string dev = arg(c.args, "dev");
    bool half = false;
    for (const Prefix& h : ipv6Halves()) half = half || dst == h.String();
    if (!half || !dev.starts_with("utun") || dev.find_first_not_of("0123456789", 4) != std::string::npos ||
        !ifNameOK(dev))
      return Errorf("wux: 日志里的 IPv6 路由记录不对: {} {}", Quote(dst), Quote(dev));
  } else if (c.op == "resolved-link") {
    if (!ifNameOK(arg(c.args, "dev"))) return Errorf("wux: 日志里的网卡名不对: {}", Quote(arg(c.args, "dev")));
  } else if (c.op == "resolv-conf") {
    for (const char* name : {"path", "was"})
      if (const Json* v = Member(c.args, name); !v || !v->is_string()) return Error("wux: 解析器配置的记录不完整");
    for (const char* name : {"mode", "uid", "gid"})
      if (const Json* v = Member(c.args, name); v && !v->is_number_integer())
        return Error("wux: 解析器配置的记录不完整");
  } else if (c.op == "dns-service") {
    const std::string s = arg(c.args, "service");
    const Json* servers = Member(c.args, "servers");
    bool ok = !s.empty() && s[0] != '-' && (!servers || servers->is_array());
    if (ok && servers)
      for (const Json& v : *servers) ok = ok && v.is_string() && (v == "Empty" || ParseAddr(v.get<std::string>()));
    if (!ok) return Errorf("wux: 日志里的网络服务记录不对: {}", Quote(s));
  }
  return {};
}

}  // namespace

Result<uint64_t> JournalRecorder::Add(const Change& c) {
  Json args = c.args;
  if (std::string k = RecordKey(c); !k.empty()) args["key"] = k;
  return j_->Add(c.op, std::move(args));
}

Error JournalRecorder::Done(uint64_t seq) { return j_->Done(seq); }

Result<std::vector<Change>> JournalRecorder::Held(const std::string& op) {
  auto live = journal::LiveRecords(j_->Dir(), op, j_->Self());
  if (!live) return live.error();
  std::vector<Change> out;
  for (journal::Record& r : *live) {
    Change c{r.op, std::move(r.args)};
    if (checkRecord(c)) continue;  // not one the guard would replay either
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::shared_ptr<void>> JournalRecorder::Lock() {
  auto l = journal::LockShared(j_->Dir());
  if (!l) return l.error();
  return std::shared_ptr<void>(std::make_shared<journal::SharedLock>(std::move(*l)));
}

bool IsGuardOp(const std::string& op) {
  return op == "ip6-pin" || op == "ip6-unreachable" || op == "ip6-reject" || op == "ip6-tunnel" || op == "resolv-conf" ||
         op == "resolved-link" || op == "dns-service";
}

std::string RecordKey(const Change& c) {
  if (c.op == "ip6-pin" || c.op == "ip6-unreachable" || c.op == "ip6-reject") return c.op + ":" + arg(c.args, "dst");
  if (c.op == "ip6-tunnel") return c.op + ":" + arg(c.args, "dst") + ":" + arg(c.args, "dev");
  if (c.op == "resolv-conf") return c.op + ":" + arg(c.args, "path");
  if (c.op == "resolved-link") return c.op + ":" + arg(c.args, "dev");
  if (c.op == "dns-service") return c.op + ":" + arg(c.args, "service");
  return "";
}

std::optional<Error> UndoRecord(Backend& b, const Context& ctx, const journal::Record& r) {
  if (!IsGuardOp(r.op)) return std::nullopt;
  Change c{r.op, r.args};
  if (Error err = checkRecord(c)) return err;
  return b.undo(ctx, c);
}

std::optional<Error> UndoRecord(const Context& ctx, const journal::Record& r) {
  return UndoRecord(nativeBackend(), ctx, r);
}

}  // namespace wux::guard
