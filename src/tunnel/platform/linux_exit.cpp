// The Linux exit backend: net.ipv4.ip_forward and an nftables table of our
// own, loaded with `nft -f -` from standard input.
#include "base/text.hpp"
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {

// nft identifiers take letters, digits and underscores; tunnel names are
// utun plus digits, so the table name is unique per interface.
std::string nftTable(const std::string& tun) { return "wux_" + tun; }

std::string nftConf(const std::string& tun, const std::string& x, const Prefix& o) {
  const std::string t = nftTable(tun);
  // Creating and deleting the table first makes the load replace a table
  // left behind by a crash instead of adding a second rule to it, in the
  // same atomic transaction.
  return fmt::format(
      "# wux: 临时规则,还原方式 nft delete table ip {0}\n"
      "table ip {0}\n"
      "delete table ip {0}\n"
      "table ip {0} {{\n"
      "\tchain postrouting {{\n"
      "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
      "\t\tip saddr {1} oifname {2} masquerade\n"
      "\t}}\n"
      "}}\n",
      t, o.Masked(), Quote(x));
}

namespace {

class LinuxExit : public Exit {
 public:
  explicit LinuxExit(Runner& r) : run_(r) {}

  std::string forwardingSetting() const override { return "net.ipv4.ip_forward"; }
  std::string natRules(const std::string& tun, const std::string& x) override { return nftConf(tun, x, overlayNet()); }

  // The operation phrases are the same on every platform (users and
  // scripts match them); the wrapped command error names the tool that ran.
  Result<UndoFunc> loadNAT(const Context& ctx, const std::string& tun, const std::string& x,
                           const std::string& rules) override {
    if (Error e = run_.runInput(ctx, rules, "nft", {"-f", "-"}).err)
      return wrapOp(fmt::format("加载 pf NAT 规则(出口网卡 {})", x), e);
    const std::string table = nftTable(tun);
    return UndoFunc([this, table](const Context& c) -> Error {
      return wrapOp("还原 pf 默认规则", run_.runQuiet(c, "nft", {"delete", "table", "ip", table}));
    });
  }

 private:
  Runner& run_;
};

}  // namespace

std::unique_ptr<Exit> newLinuxExit(Runner& r) { return std::make_unique<LinuxExit>(r); }

}  // namespace wux::tunnel
