// wux: the command-line entry. Reads the command word, prints the usage,
// dispatches to the handlers and turns their errors into exit statuses.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "cli/cmds.hpp"
#include "cli/qr.hpp"
#include "cli/repair.hpp"
#include "cli/run.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::cli {
namespace {

std::string usage() {
  auto line = [](std::string_view cmd, size_t spaces, std::string_view what) {
    return "  " + std::string(cmd) + std::string(spaces, ' ') + std::string(what) + "\n";
  };
  return "wux —— 朋友之间互相提供网络出口\n"
         "\n"
         "用法:\n" +
         line("wux init [名字]", 8, "生成本机身份（只需一次）") +
         line("wux invite", 13, "生成一份邀请,发给你想分享给的人") +
         line("wux join <邀请码>", 7, "接受邀请,通过对方的网络上网") +
         line("wux share", 14, "作为提供方运行,等待已配对的朋友接入") +
         line("wux peers", 14, "列出已配对的朋友") +
         line("wux check", 14, "检测本机网络能不能被直连") +
         line("wux whoami", 13, "显示本机身份指纹") +
         "\n"
         "环境变量:\n" +
         line("WUX_HOME", 15, "配置目录（默认 ~/.config/wux）") +
         line("WUX_RENDEZVOUS", 9, "会合服务地址");
}

[[noreturn]] void fail(const std::string& message) {
  std::string text = "wux: " + message + "\n";
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

int run(int argc, char** argv) {
  if (argc >= 2 && argv[1] == std::string_view(kEngineWatchdogWord)) {
    return tunnel::RunEngineWatchdog(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc < 2) {
    out(usage());
    return 2;
  }
  const std::string cmd = argv[1];
  const std::string arg = argc > 2 ? argv[2] : "";
  Error err;
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    out(usage());
    return 0;
  } else if (cmd == "init") {
    err = cmdInit(arg);
  } else if (cmd == "invite" || cmd == "join") {
    auto words = parsePairingOptions(std::vector<std::string>(argv + 2, argv + argc), pairingOptions());
    if (!words) fail(words.error().text());
    if (cmd == "invite") {
      err = cmdInvite();
    } else {
      if (words->empty()) fail("用法: wux join <邀请码>");
      // A code that a chat app broke with spaces reaches us as several
      // words; the decoder skips the spaces.
      std::string code;
      for (const std::string& w : *words) code += (code.empty() ? "" : " ") + w;
      err = cmdJoin(code);
    }
  } else if (cmd == "share") {
    err = cmdShare();
  } else if (cmd == "peers") {
    err = cmdPeers();
  } else if (cmd == "check") {
    err = cmdCheck();
  } else if (cmd == "whoami") {
    err = cmdWhoami();
  } else if (cmd == "cleanup") {  // not in the usage: for service managers and scripts
    err = cmdCleanup();
  } else {
    fail("未知命令 " + Quote(cmd) + "\n\n" + usage());
  }
  if (err && Is(err, ErrSignalled)) exitBySignal(lastSignal());
  if (err) fail(err.text());
  return 0;
}

}  // namespace
}  // namespace wux::cli

int main(int argc, char** argv) { return wux::cli::run(argc, argv); }
