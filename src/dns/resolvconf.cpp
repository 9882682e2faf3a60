#include "dns/resolvconf.hpp"

#include <algorithm>
#include <cerrno>

#include "base/text.hpp"

namespace wux::dns {

std::vector<AddrPort> ParseResolvConf(std::string_view text) {
  std::vector<AddrPort> out;
  for (const std::string& raw : Split(text, '\n')) {
    std::string_view line = raw;
    if (auto c = line.find_first_of("#;"); c != std::string_view::npos) line = line.substr(0, c);
    line = TrimSpace(line);
    constexpr std::string_view kKey = "nameserver";
    if (!HasPrefix(line, kKey) || line.size() == kKey.size()) continue;
    if (line[kKey.size()] != ' ' && line[kKey.size()] != '\t') continue;
    std::string_view value = TrimSpace(line.substr(kKey.size()));
    if (auto sp = value.find_first_of(" \t"); sp != std::string_view::npos) value = value.substr(0, sp);
    auto addr = ParseAddr(value);
    if (!addr) continue;
    AddrPort ap(addr->Unmap(), 53);
    if (std::find(out.begin(), out.end(), ap) != out.end()) continue;
    out.push_back(ap);
    if (out.size() == kMaxNameservers) break;
  }
  return out;
}

Result<std::vector<AddrPort>> SystemResolvers(const std::string& path) {
  std::string text;
  if (!ReadFile(path, text)) return PathError("open", path, errno);
  auto servers = ParseResolvConf(text);
  if (servers.empty()) return Errorf("wux: {} 里没有可用的 nameserver", path);
  return servers;
}

}  // namespace wux::dns
