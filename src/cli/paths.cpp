// The configuration folder and the files in it.
#include <sys/stat.h>

#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/sys.hpp"
#include "cli/cmds.hpp"
#include "cli/settings.hpp"

namespace wux::cli {

namespace {

// Joins and cleans like a path library would: repeated separators, "." and
// ".." elements resolved; a relative path stays relative. No "~" expansion.
std::string joinClean(const std::string& a, const std::string& b) {
  std::string p = a.empty() ? b : (b.empty() ? a : a + "/" + b);
  const bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& e : Split(p, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(e);
  }
  if (parts.empty()) return std::string(abs ? "/" : ".");
  std::string outp;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i || abs) outp += '/';
    outp += parts[i];
  }
  return outp;
}

// The per-user configuration folder; empty when it cannot be told.
std::string userConfigDir() {
#ifdef __APPLE__
  std::string h = env("HOME");
  return h.empty() ? "" : h + "/Library/Application Support";
#else
  std::string x = env("XDG_CONFIG_HOME");
  if (!x.empty() && x[0] == '/') return x;
  std::string h = env("HOME");
  return h.empty() ? "" : h + "/.config";
#endif
}

}  // namespace

Result<std::string> configHome() {
  std::string h = env("WUX_HOME");
  if (!h.empty()) return h;
  // Without a home folder the old fallback was ".config" under whatever
  // folder wux was started in: never write there.
  std::string base = userConfigDir();
  if (base.empty()) return Error("找不到配置目录: 没有设置 HOME,请设置 HOME 或 WUX_HOME");
  return joinClean(base, "wux");
}

std::string home() {
  auto h = configHome();
  return h ? *h : std::string();
}

std::string identityPath() {
  const std::string h = home();
  return h.empty() ? h : joinClean(h, "identity.json");
}

std::string peersPath() {
  const std::string h = home();
  return h.empty() ? h : joinClean(h, "peers.json");
}

Result<identity::Identity> loadIdentity() {
  if (auto h = configHome(); !h) return h.error();
  auto id = identity::Load(identityPath());
  if (!id && IsNotExist(id.error())) {
    return Error("还没有身份,先跑一次: wux init");
  }
  return id;
}

std::vector<std::string> engineWatchdog() {
  auto self = sys::ExecutablePath();
  if (!self) return {};
  return {*self, kEngineWatchdogWord};
}

}  // namespace wux::cli
