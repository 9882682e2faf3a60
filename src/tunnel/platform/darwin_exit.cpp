// The macOS exit backend: net.inet.ip.forwarding and pf, the rules loaded
// with `pfctl -E -f -` from standard input; restoring reloads the system's
// own ruleset and releases the reference pfctl -E took.
#include "base/text.hpp"
#include "tunnel/platform/darwin.hpp"

namespace wux::tunnel {

std::string pfConf(const std::string& x, const Prefix& o, bool anchors) {
  std::string s = "# wux: 临时规则,还原方式 pfctl -f /etc/pf.conf\n";
  if (anchors) {
    s += "scrub-anchor \"com.apple/*\"\n";
    s += "nat-anchor \"com.apple/*\"\n";
  }
  s += fmt::format("nat on {} inet from {} to any -> ({})\n", x, o, x);
  if (anchors) {
    s += "rdr-anchor \"com.apple/*\"\n";
    s += "dummynet-anchor \"com.apple/*\"\n";
    s += "anchor \"com.apple/*\"\n";
    s += fmt::format("load anchor \"com.apple\" from {}\n", Quote("/etc/pf.anchors/com.apple"));
  }
  return s;
}

std::string parsePFToken(std::string_view text) {
  for (const std::string& line : Split(text, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = TrimSpace(std::string_view(line).substr(0, colon));
    std::string_view val = TrimSpace(std::string_view(line).substr(colon + 1));
    if (ToLower(key) == "token" && !val.empty()) return std::string(val);
  }
  return "";
}

namespace {

class DarwinExit : public Exit {
 public:
  DarwinExit(Runner& r, DarwinOptions o) : run_(r), o_(std::move(o)) {}

  std::string forwardingSetting() const override { return "net.inet.ip.forwarding"; }
  std::string natRules(const std::string&, const std::string& x) override {
    return pfConf(x, overlayNet(), fileExists(o_.anchors));
  }

  Result<UndoFunc> loadNAT(const Context& ctx, const std::string&, const std::string& x,
                           const std::string& rules) override {
    Output o = run_.runInput(ctx, rules, "pfctl", {"-E", "-f", "-"});
    if (o.err) return wrapOp(fmt::format("加载 pf NAT 规则(出口网卡 {})", x), o.err);
    std::string token = parsePFToken(o.out);
    return UndoFunc([this, token](const Context& c) -> Error {
      std::vector<Error> errs;
      if (fileExists(o_.pfConf))
        if (Error e = run_.runQuiet(c, "pfctl", {"-f", o_.pfConf})) errs.push_back(wrapOp("还原 pf 默认规则", e));
      if (!token.empty())
        if (Error e = run_.runQuiet(c, "pfctl", {"-X", token}))
          errs.push_back(wrapOp("释放 pf 引用(token " + token + ")", e));
      return Join(std::move(errs));
    });
  }

 private:
  Runner& run_;
  DarwinOptions o_;
};

}  // namespace

std::unique_ptr<Exit> newDarwinExit(Runner& r, DarwinOptions o) { return std::make_unique<DarwinExit>(r, std::move(o)); }

}  // namespace wux::tunnel
