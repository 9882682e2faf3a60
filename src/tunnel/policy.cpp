// What a friend gets through the exit besides forwarding and NAT: the
// ranges kept from it, and the texts of the per-friend limits. Pure values.
#include <algorithm>
#include <cstdint>

#include "base/text.hpp"
#include "netwatch/netwatch.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel {

const std::vector<Prefix>& specialRanges(bool v6) {
  static const std::vector<Prefix> v4s = [] {
    std::vector<Prefix> out;
    for (const char* p : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4"})
      out.push_back(MustParsePrefix(p));
    return out;
  }();
  static const std::vector<Prefix> v6s = {MustParsePrefix("fc00::/7"), MustParsePrefix("fe80::/10"),
                                          MustParsePrefix("ff00::/8")};
  return v6 ? v6s : v4s;
}

std::vector<Prefix> fencePrefixes(bool v6, const std::vector<Prefix>& connected) {
  std::vector<Prefix> all = specialRanges(v6);
  for (const Prefix& c : connected) {
    if (!c.IsValid()) continue;
    const Prefix p = Prefix(c.addr().Unmap().WithZone(""), c.addr().Is4In6() ? c.Bits() - 96 : c.Bits()).Masked();
    if (p.IsValid() && p.addr().Is6() == v6) all.push_back(p);
  }
  std::sort(all.begin(), all.end(), [](const Prefix& a, const Prefix& b) {
    if (a.addr() == b.addr()) return a.Bits() < b.Bits();
    return a.addr() < b.addr();
  });
  // Prefixes either nest or are apart: in address order a prefix inside
  // another comes right after it (or after others inside it).
  std::vector<Prefix> out;
  for (const Prefix& p : all)
    if (out.empty() || !(out.back().Bits() <= p.Bits() && out.back().Contains(p.addr()))) out.push_back(p);
  return out;
}

Result<std::vector<Prefix>> machinePrefixes() {
  auto s = netwatch::Read({});
  if (!s) return s.error();
  return s->prefixes;
}

namespace {

struct Unit {
  const char* name;
  uint64_t mult;
};

constexpr uint64_t kKi = 1024;

// "12", "1.5" and a unit of letters; the value in the unit's base, or
// nullopt when the text is not such a number, the unit is unknown, the
// value is zero or does not fit.
std::optional<uint64_t> scaled(std::string_view text, const std::vector<Unit>& units) {
  text = TrimSpace(text);
  size_t i = 0;
  unsigned __int128 whole = 0, frac = 0, scale = 1;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
    digits = true;
    if (whole > UINT64_MAX) return std::nullopt;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits = true;
      if (scale >= 1'000'000'000'000'000'000ull) continue;  // finer than any unit: dropped
      frac = frac * 10 + static_cast<unsigned>(text[i] - '0');
      scale *= 10;
    }
  }
  if (!digits) return std::nullopt;
  const std::string unit = ToLower(text.substr(i));
  for (const Unit& u : units) {
    if (unit != u.name) continue;
    const unsigned __int128 v = whole * u.mult + frac * u.mult / scale;
    if (v == 0 || v > UINT64_MAX) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace

Result<uint64_t> ParseRate(std::string_view text) {
  static const std::vector<Unit> units = {
      {"", 1},
      {"bit", 1},
      {"kbit", 1000},
      {"mbit", 1'000'000},
      {"gbit", 1'000'000'000},
      {"tbit", 1'000'000'000'000},
      {"kibit", kKi},
      {"mibit", kKi * kKi},
      {"gibit", kKi * kKi * kKi},
      {"tibit", kKi * kKi * kKi * kKi},
      {"bps", 8},
      {"kbps", 8 * 1000},
      {"mbps", 8 * 1'000'000},
      {"gbps", 8 * 1'000'000'000ull},
      {"tbps", 8 * 1'000'000'000'000ull},
      {"kibps", 8 * kKi},
      {"mibps", 8 * kKi * kKi},
      {"gibps", 8 * kKi * kKi * kKi},
      {"tibps", 8 * kKi * kKi * kKi * kKi},
  };
  if (auto v = scaled(text, units)) return *v;
  return Errorf("wux: 速率 {} 看不懂:要写成每秒比特数,如 500kbit、20mbit、1gbit(tc 的写法:bit、kbit、mbit、gbit、tbit "
                "按 1000 进,kibit、mibit、gibit、tibit 按 1024 进,只写数字就是 bit;bps、kbps、mbps、gbps 是每秒字节),"
                "不能是 0",
                Quote(text));
}

Result<uint64_t> ParseQuota(std::string_view text) {
  static const std::vector<Unit> units = {
      {"", 1},
      {"b", 1},
      {"kb", 1000},
      {"mb", 1'000'000},
      {"gb", 1'000'000'000},
      {"tb", 1'000'000'000'000},
      {"kib", kKi},
      {"mib", kKi * kKi},
      {"gib", kKi * kKi * kKi},
      {"tib", kKi * kKi * kKi * kKi},
  };
  if (auto v = scaled(text, units)) return *v;
  return Errorf("wux: 流量上限 {} 看不懂:要写成字节数,如 500MB、10GiB、2TB(B、KB、MB、GB、TB 按 1000 进,KiB、MiB、"
                "GiB、TiB 按 1024 进,只写数字就是字节),不能是 0",
                Quote(text));
}

}  // namespace wux::tunnel
