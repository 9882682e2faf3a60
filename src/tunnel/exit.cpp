// Exit sharing: IPv4 forwarding plus a NAT rule for the overlay network,
// undone by a run-once restore function.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/context.hpp"
#include "base/text.hpp"
#include "tunnel/system.hpp"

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

Result<std::string> System::readSysctl(const std::string& s) {
  Output o = run_.run("sysctl", {"-n", s});
  if (o.err) return wrapOp("读取 sysctl " + s, o.err);
  return o.out;
}

Error System::writeSysctl(const std::string& s, const std::string& v) {
  return wrapOp(fmt::format("设置 sysctl {}={}", s, v), run_.runQuiet("sysctl", {"-w", s + "=" + v}));
}

Result<std::string> exitInterface(System& sys, const std::string& t) {
  auto r = sys.defaultRoute();
  if (!r) return r.error();
  if (r->iface == t)
    return Errorf("wux: 默认路由走的是隧道网卡 {} —— 本机正在当使用方,不能同时当提供方出口", t);
  return r->iface;
}

namespace {

// Writes text to a new private file in $TMPDIR (or /tmp) named after the
// pattern, whose X's are replaced by random characters.
Result<std::string> writeTempRules(const std::string& pattern, const std::string& text) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + pattern;
  size_t suffix = path.size() - (path.rfind('X') + 1);
  int fd = mkstemps(path.data(), static_cast<int>(suffix));
  if (fd < 0) return Errorf("wux: 写 pf 规则临时文件失败: {}", W(PathError("open", path, errno)));
  std::vector<Error> errs;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      errs.push_back(PathError("write", path, errno));
      break;
    }
    off += static_cast<size_t>(w);
  }
  if (close(fd) != 0) errs.push_back(PathError("close", path, errno));
  if (!errs.empty()) {
    unlink(path.c_str());
    return Errorf("wux: 写 pf 规则临时文件失败: {}", W(Join(errs)));
  }
  return path;
}

Error runAll(std::vector<UndoFunc>& undo) {
  std::vector<Error> errs;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it)
    if (Error e = (*it)()) errs.push_back(e);
  return Join(std::move(errs));
}

}  // namespace

Result<RestoreFunc> enableExit(System& sys, const std::string& t) {
  auto x = exitInterface(sys, t);
  if (!x) return x.error();
  const std::string key = sys.forwardingSetting();
  auto old = sys.readSysctl(key);
  if (!old) return old.error();
  auto undo = std::make_shared<std::vector<UndoFunc>>();
  if (*old != "1") {
    if (Error e = sys.writeSysctl(key, "1")) return e;
    undo->push_back([&sys, key, v = *old] { return sys.writeSysctl(key, v); });
  }
  auto path = writeTempRules(sys.rulesFilePattern(), sys.natRules(t, *x));
  if (!path) {
    (void)runAll(*undo);
    return path.error();
  }
  Defer removeFile([p = *path] { unlink(p.c_str()); });
  auto rules = sys.loadNAT(t, *x, *path);
  if (!rules) {
    (void)runAll(*undo);
    return rules.error();
  }
  undo->push_back(*rules);
  return onceRestore([undo] { return runAll(*undo); });
}

Result<RestoreFunc> EnableExitWith(System& sys, const std::string& t) {
  if (t.empty()) return Error("wux: EnableExit 需要隧道网卡名(Up 之后从 Tunnel 的 Name() 拿)");
  if (Error e = validateTunName(t)) return e;
  return enableExit(sys, t);
}

}  // namespace wux::tunnel
