// The words of the meeting and the connected state.
#include "cli/meeting.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/cmds.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::cli {

namespace {

constexpr std::string_view kTagAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

const char* const kNoHandshake =
    "WireGuard 握手在 10 秒内没有成功 —— 路径不通,或者对方不是邀请码里的那台机器;请重新发起邀请";
const char* const kLost = "连接已断开: 到对方的路径 75 秒没有任何回应,60 秒内也没能恢复;已断开并还原系统设置";

std::string candidateNote(std::string_view text) {
  if (HasPrefix(text, "[")) return "  ← IPv6,本机也有 IPv6 时才试得通";
  auto ap = ParseAddrPort(text);
  if (!ap) return "";
  const Addr a = ap->addr().Unmap();
  if (Prefix(Addr::V4(192, 0, 0, 0), 24).Contains(a)) return "  ← 464XLAT 的 CLAT 地址,对端网络是 IPv6-only";
  if (a.IsPrivate()) return "  ← 私网地址,不同网络时不可达";
  return "";
}

void reminder(const std::string& token) {
  const std::string head = token.size() > 10 ? token.substr(0, 10) : token;
  out("\n  ⚠ 等了 25 秒还没见到对方。最常见的原因是**两边的邀请码不是同一个** ——\n");
  out("    每跑一次 wux invite 都会生成全新的一次性邀请码,旧的会失效。\n");
  out("    请确认对方用的是本次打印的那一行。\n");
  out(fmt::format("    本次会合点: {}…\n\n", head));
}

}  // namespace

std::string rvTag(const std::string& token) {
  const auto d = identity::Sha256(token);
  std::string tag;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) tag += '-';
    tag += kTagAlphabet[d[i] & 31];
  }
  return tag;
}

Prefix overlayAddr(bool provider, const identity::Key& key) {
  if (provider) return Prefix(Addr::V4(10, 72, 0, 1), 32);
  const auto d = identity::Sha256(std::string_view(reinterpret_cast<const char*>(key.b.data()), key.b.size()));
  const auto third = static_cast<uint8_t>(d[0] % 250 + 1);
  const uint8_t fourth = d[1] == 0 ? 1 : d[1];
  return Prefix(Addr::V4(10, 72, third, fourth), 32);
}

std::string punchReport(const connection::PunchFailure& f) {
  std::string r = fmt::format("打洞失败: {}\n\n", f.err.text());
  r += "  我方公布的候选:\n";
  for (const auto& c : f.own) r += fmt::format("    {} ({})\n", c.Addr.String(), nat::KindText(c.Kind));
  r += fmt::format("  对方公布的候选({}):\n", DisplaySafe(f.peer.Name));
  for (const auto& t : f.peer.Candidates) r += fmt::format("    {}{}\n", t, candidateNote(t));
  r += "\n  试过的路径:\n";
  r += fmt::format("    直连: {} 个候选地址都没有回应\n", f.targets);
  if (!f.relayWhy.empty()) {
    r += fmt::format("    中继: 没有可用的中继 —— {}\n", f.relayWhy);
  } else if (f.relayTried) {
    r += "    中继: 经 TURN 中继的路径也没有回应\n";
  } else {
    r += "    中继: 没有试(双方都没有中继地址)\n";
  }
  r += "  可以先让两台处在同一个局域网里测试其余部分。\n";
  return r;
}

std::string relayProgress(const path::Path& p, const connection::RelayState& relay) {
  if (p.leg == path::Leg::RelayOwn)
    return fmt::format("直连失败 → 经中继 {} 转发(直连候选都没打通,走本端在该 TURN 服务器上的中继地址)\n",
                       relay.ServerName());
  return fmt::format("直连失败 → 经中继 {} 转发(直连候选都没打通,走对方的 TURN 中继地址)\n", p.peer.String());
}

void showProgress(const connection::Connection& c, connection::Progress p) {
  using connection::Progress;
  const auto& met = c.met();
  switch (p) {
    case Progress::Published:
      out(fmt::format("\n  ┌─ 会合点  {}\n  └─ 对方终端上必须显示同一行,不一样就是邀请码对不上\n\n",
                      rvTag(c.setup().pairing.token)));
      out("已发布本机地址,等待对方…\n");
      break;
    case Progress::Reminder: reminder(c.setup().pairing.token); break;
    case Progress::PeerReady:
      out(fmt::format("对方已就位: {} ({})\n", DisplaySafe(met.peer.Name), met.peer.PeerID));
      out(fmt::format("正在打洞 —— 我方 {} 个候选,对方 {} 个候选(最多试 30 秒)\n", met.own.size(),
                      connection::ToCandidates(met.peer.Candidates).size()));
      break;
    case Progress::Punched:
      if (met.path.relayed()) {
        out(relayProgress(met.path, c.relay()));
      } else {
        out(fmt::format("直连成功: {}\n", met.path.peer.String()));
      }
      break;
    case Progress::Lost: out("\n网络变化,正在重新连接…\n"); break;
    case Progress::Recovered: out("已恢复\n"); break;
    case Progress::PeerStatus: out(fmt::format("  ⚠ {}\n", tunnel::ExitStatusText(met.peer.Status))); break;
    case Progress::Connected: break;  // the side's own words
  }
}

Error endingError(const connection::Connection& c) {
  using connection::Ending;
  const Error& err = c.Err();
  switch (c.ending()) {
    case Ending::None:
    case Ending::Stopped: return {};
    case Ending::GatherFailed: return Errorf("收集候选地址: {}", W(err));
    case Ending::PublishFailed: return Errorf("发布地址: {}", W(err));
    case Ending::AwaitFailed: return Errorf("等待对方: {}", W(err));
    case Ending::PunchFailed:
      if (c.punchFailure()) return Error(punchReport(*c.punchFailure()));
      return err;
    case Ending::NoHandshake: return Error(kNoHandshake);
    case Ending::Lost: return Error(kLost);
    case Ending::BringUpFailed:
    case Ending::HostFailed: return err;
  }
  return err;
}

}  // namespace wux::cli
