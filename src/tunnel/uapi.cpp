// The WireGuard configuration text (the cross-platform "set" operation's
// key=value lines) of a normalized Config, never written to a file or log;
// and the checked number parsing used on the engine's answers.
#include "base/text.hpp"
#include "tunnel/internal.hpp"

#include <charconv>

namespace wux::tunnel {

namespace {

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> parseInt(std::string_view s) { return parseNumber<int64_t>(s); }
std::optional<uint64_t> parseUint(std::string_view s) { return parseNumber<uint64_t>(s); }

std::string buildUAPI(const Config& c) {
  std::string s;
  s += fmt::format("private_key={}\n", keyHex(c.PrivateKey));
  s += fmt::format("listen_port={}\n", c.ListenPort);
  s += "replace_peers=true\n";
  for (const PeerConfig& p : c.Peers) {
    s += fmt::format("public_key={}\n", keyHex(p.PublicKey));
    if (p.Endpoint.IsValid()) s += fmt::format("endpoint={}\n", p.Endpoint);
    s += fmt::format("persistent_keepalive_interval={}\n", p.Keepalive);
    s += "replace_allowed_ips=true\n";
    for (const Prefix& a : p.AllowedIPs) s += fmt::format("allowed_ip={}\n", a);
  }
  return s;
}

namespace {

bool parseKeyHex(const std::string& hex, identity::Key& k) {
  if (hex.size() != 64) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    k.b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

Result<std::map<identity::Key, Stats>> parseStats(const std::string& get) {
  std::map<identity::Key, Stats> out;
  Stats* cur = nullptr;
  for (const std::string& line : Split(get, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), val = line.substr(eq + 1);
    if (key == "public_key") {
      identity::Key k;
      if (!parseKeyHex(val, k)) return Errorf("wux: WireGuard 状态里的公钥无效: {}", Quote(val));
      cur = &out[k];
      continue;
    }
    if (!cur || (key != "rx_bytes" && key != "tx_bytes" && key != "last_handshake_time_sec")) continue;
    auto n = parseUint(val);
    if (!n || (key == "last_handshake_time_sec" && *n > static_cast<uint64_t>(INT64_MAX)))
      return Errorf("wux: WireGuard 状态里的 {} 不是数字: {}", key, Quote(val));
    if (key == "rx_bytes") cur->RxBytes = *n;
    if (key == "tx_bytes") cur->TxBytes = *n;
    if (key == "last_handshake_time_sec") cur->LastHandshake = static_cast<int64_t>(*n);
  }
  return out;
}

Result<int> parseListenPort(const std::string& get) {
  for (const std::string& line : Split(get, '\n')) {
    if (!HasPrefix(line, "listen_port=")) continue;
    auto port = parseUint(line.substr(12));
    if (!port || *port > 65535) return Errorf("wux: WireGuard 状态里的 listen_port 无效: {}", Quote(line.substr(12)));
    return static_cast<int>(*port);
  }
  return Errorf("{} 没有绑定 UDP 端口", "wireguard-go");
}

}  // namespace wux::tunnel
