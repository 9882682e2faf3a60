// The texts of the Linux exit's own nftables tables: the NAT of the
// overlay and, by default, the fence that keeps the friends to the
// internet; and the transaction that moves the fence.
#include "base/text.hpp"
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {

// nft identifiers take letters, digits and underscores; tunnel names are
// utun plus digits, so the table name is unique per interface.
std::string nftTable(const std::string& tun) { return "wux_" + tun; }

namespace {

std::string prefixSet(const std::vector<Prefix>& ps) {
  std::string out;
  for (const Prefix& p : ps) out += (out.empty() ? "" : ", ") + p.String();
  return out;
}

// One family's table: the fence (when given) and the NAT of the overlay.
// Creating and deleting the table first makes the load replace a table
// left behind by a crash instead of adding a second rule to it, in the
// same atomic transaction.
std::string nftFamily(const char* family, const std::string& t, const std::string& tun, const std::string& x,
                      const Prefix& o, const std::vector<Prefix>* fence, const Addr& self) {
  const bool v6 = std::string_view(family) == "ip6";
  std::string s = fmt::format(
      "# wux: 临时规则,还原方式 nft delete table {0} {1}\n"
      "table {0} {1}\n"
      "delete table {0} {1}\n"
      "table {0} {1} {{\n",
      family, t);
  if (fence) {
    // The friends reach the internet only: what the tunnel sends to these
    // destinations is dropped (only the destination counts: the way out
    // may well go through one of them), and so is what it sends to this
    // machine itself, but for the DNS forwarder on the tunnel's address
    // and the answers to this machine's own connections. A drop in any
    // chain is final, so the host's accept rules do not undo these.
    s += fmt::format(
        "\tset fence {{\n"
        "\t\ttype {0}\n"
        "\t\tflags interval\n"
        "\t\telements = {{ {1} }}\n"
        "\t}}\n"
        "\tchain forward {{\n"
        "\t\ttype filter hook forward priority filter - 10; policy accept;\n"
        "\t\tiifname {2} {3} daddr @fence drop\n"
        "\t}}\n"
        "\tchain input {{\n"
        "\t\ttype filter hook input priority filter - 10; policy accept;\n"
        "\t\tiifname {2} ct state established,related accept\n",
        v6 ? "ipv6_addr" : "ipv4_addr", prefixSet(*fence), Quote(tun), v6 ? "ip6" : "ip");
    if (!v6 && self.IsValid())
      for (const char* proto : {"udp", "tcp"})
        s += fmt::format("\t\tiifname {} ip daddr {} {} dport 53 accept\n", Quote(tun), self, proto);
    s += fmt::format(
        "\t\tiifname {} drop\n"
        "\t}}\n",
        Quote(tun));
  }
  s += fmt::format(
      "\tchain postrouting {{\n"
      "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
      "\t\t{0} saddr {1} oifname {2} masquerade\n"
      "\t}}\n"
      "}}\n",
      v6 ? "ip6" : "ip", o.Masked(), Quote(x));
  return s;
}

}  // namespace

std::string nftConf(const std::string& tun, const std::string& x, const Prefix& o, const Exit6& v6, const Fence* f) {
  const std::string t = nftTable(tun);
  std::string s = nftFamily("ip", t, tun, x, o, f ? &f->blocked4 : nullptr, f ? f->self : Addr());
  if (!v6.overlay.IsValid()) return s;
  return s + nftFamily("ip6", t, tun, v6.exitIf, v6.overlay, f ? &f->blocked6 : nullptr, Addr());
}

std::string nftFenceUpdate(const std::string& tun, const Fence& f, bool v6) {
  const std::string t = nftTable(tun);
  std::string s = fmt::format("flush set ip {0} fence\nadd element ip {0} fence {{ {1} }}\n", t, prefixSet(f.blocked4));
  if (v6) s += fmt::format("flush set ip6 {0} fence\nadd element ip6 {0} fence {{ {1} }}\n", t, prefixSet(f.blocked6));
  return s;
}

}  // namespace wux::tunnel
