// The wux program run as a user runs it: stdout, stderr and exit status are
// compared byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support.hpp"

namespace wux::test {
namespace {

const std::string kUsage =
    "wux —— 朋友之间互相提供网络出口\n"
    "\n"
    "用法:\n"
    "  wux init [名字]        生成本机身份（只需一次）\n"
    "  wux invite             生成一份邀请,发给你想分享给的人\n"
    "  wux join <邀请码>       接受邀请,通过对方的网络上网\n"
    "  wux share              作为提供方运行,等待已配对的朋友接入\n"
    "  wux peers              列出已配对的朋友\n"
    "  wux check              检测本机网络能不能被直连\n"
    "  wux whoami             显示本机身份指纹\n"
    "\n"
    "环境变量:\n"
    "  WUX_HOME               配置目录（默认 ~/.config/wux）\n"
    "  WUX_RENDEZVOUS         会合服务地址\n";

using Out = wux::test::Run;

class Cli : public ::testing::Test {
 protected:
  Out wux(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), WuxPath());
    RunOptions o;
    o.env = {{"WUX_HOME", dir.path()}};
    for (auto& [k, v] : env) o.env[k] = v;
    o.timeout = std::chrono::seconds(30);
    return RunProgram(args, o);
  }
  TempDir dir;
};

TEST_F(Cli, UsageAndHelpWords) {
  Out bare = wux({});
  EXPECT_EQ(bare.out, kUsage);
  EXPECT_EQ(bare.err, "");
  EXPECT_EQ(bare.status, 2);
  for (const char* w : {"help", "-h", "--help"}) {
    SCOPED_TRACE(w);
    Out r = wux({w});
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Cli, UnknownCommandsAreQuoted) {
  struct Case {
    std::string word, shown;
  } cases[] = {{"HELP", "\"HELP\""}, {"", "\"\""}, {"a\"b", "\"a\\\"b\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Out r = wux({c.word});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wux: 未知命令 " + c.shown + "\n\n" + kUsage + "\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(Cli, JoinWithoutCodeShowsItsUsageWithoutReadingTheIdentity) {
  Out r = wux({"join"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "wux: 用法: wux join <邀请码>\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Cli, CommandsThatNeedAnIdentitySayInitFirst) {
  for (const char* c : {"whoami", "share", "invite"}) {
    SCOPED_TRACE(c);
    Out r = wux({c});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wux: 还没有身份,先跑一次: wux init\n");
    EXPECT_EQ(r.status, 1);
  }
  Out j = wux({"join", "whatever"});
  EXPECT_EQ(j.err, "wux: 还没有身份,先跑一次: wux init\n");
}

TEST_F(Cli, InitWhoamiShare) {
  Out init = wux({"init", "  小明 "});
  ASSERT_EQ(init.status, 0) << init.err;
  Out who = wux({"whoami"});
  ASSERT_EQ(who.status, 0);
  auto nl = who.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string name = who.out.substr(0, nl);
  const std::string fp = who.out.substr(nl + 1, who.out.size() - nl - 2);
  EXPECT_EQ(name, "小明");
  EXPECT_EQ(fp.size(), 24u);
  EXPECT_EQ(who.out, name + "\n" + fp + "\n");
  EXPECT_EQ(init.out, "身份已生成\n\n  名字    小明\n  指纹    " + fp +
                          "\n\n这个指纹就是你的 ID。朋友确认\"这确实是你\"时看的就是它。\n");
  struct stat st;
  ASSERT_EQ(stat(dir.file("identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Out share = wux({"share", "ignored"});
  EXPECT_EQ(share.status, 0);
  EXPECT_EQ(share.out, "提供方 —— 小明 (" + fp +
                           ")\n\n"
                           "当前版本请直接用 wux invite:它会生成邀请码,然后留在前台\n"
                           "等对方接入、打洞、建隧道、开出口。\n"
                           "\n"
                           "（对已配对的朋友免邀请码重连,还没做）\n");
}

TEST_F(Cli, SecondInitRefusesAndKeepsTheFile) {
  ASSERT_EQ(wux({"init", "a"}).status, 0);
  const std::string before = ReadAll(dir.file("identity.json"));
  Out again = wux({"init", "b"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "wux: 身份已存在: " + dir.file("identity.json") +
                           "（删掉它才能重新生成,但这会让所有朋友认不出你）\n");
  EXPECT_EQ(ReadAll(dir.file("identity.json")), before);
}

TEST_F(Cli, InitRefusesAFolderAtThePath) {
  ASSERT_EQ(mkdir(dir.file("identity.json").c_str(), 0700), 0);
  Out r = wux({"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("身份已存在"), std::string::npos);
}

TEST_F(Cli, InitWithBlankNameStoresTheFingerprintAndNoNameUsesHostName) {
  // A blank name would leave nothing to show: the fingerprint stands in,
  // as it does in an invite.
  ASSERT_EQ(wux({"init", "  "}).status, 0);
  Out blank = wux({"whoami"});
  const std::string fp = blank.out.substr(blank.out.find('\n') + 1, 24);
  EXPECT_EQ(blank.out, fp + "\n" + fp + "\n");
  TempDir other;
  ASSERT_EQ(wux({"init"}, {{"WUX_HOME", other.path()}}).status, 0);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  Out who = wux({"whoami"}, {{"WUX_HOME", other.path()}});
  EXPECT_EQ(who.out.substr(0, who.out.find('\n')), host);
}

TEST_F(Cli, InitRefusesNamesAnInviteCouldNotCarry) {
  struct Case {
    std::string name, why;
  } cases[] = {
      {"Eve\x1b[2J", "显示名含控制字符"},
      {"Eve\n  指纹    XXXX", "显示名含控制字符"},
      {std::string(65, 'x'), "显示名超过 64 个字符"},
      {"a\xff", "显示名不是合法的 UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Out r = wux({"init", c.name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wux: wux/identity: 名字不能用: " + c.why + ",请换一个名字\n");
    EXPECT_FALSE(Exists(dir.file("identity.json")));
  }
}

TEST_F(Cli, NamesAreShownEscaped) {
  ASSERT_EQ(wux({"init", "Bob\u202Egnp.exe\u200B"}).status, 0);
  Out who = wux({"whoami"});
  EXPECT_EQ(who.out.substr(0, who.out.find('\n')), "Bob\\u{202E}gnp.exe\\u{200B}");
  Out share = wux({"share"});
  EXPECT_TRUE(share.out.starts_with("提供方 —— Bob\\u{202E}gnp.exe\\u{200B} (")) << share.out;

  WriteFile(dir.file("peers.json"), R"({"peers":[{"name":"Eve\u001b[2J\n指纹","pub_key":"","peer_id":"P\u202E1",
    "share_exit":false,"added_at":"2026-12-01T10:00:00Z"}]})");
  Out peers = wux({"peers"});
  ASSERT_EQ(peers.status, 0) << peers.err;
  const std::string line = peers.out.substr(peers.out.find('\n') + 1);
  EXPECT_EQ(line, "Eve\\u{001B}[2J\\u{000A}指纹 P\\u{202E}1" + std::string(14, ' ') + " 否" + std::string(7, ' ') +
                      " ↓0B ↑0B\n");
}

TEST_F(Cli, WithoutAnyHomeFolderNothingIsWrittenHere) {
  TempDir cwd;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  for (const char* c : {"init", "whoami", "peers", "invite"}) {
    SCOPED_TRACE(c);
    RunOptions o;
    o.unset = {"HOME", "WUX_HOME", "XDG_CONFIG_HOME"};
    o.timeout = std::chrono::seconds(30);
    Out r = RunProgram({WuxPath(), c}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wux: 找不到配置目录: 没有设置 HOME,请设置 HOME 或 WUX_HOME\n");
  }
  EXPECT_TRUE(ListDir(cwd.path()).empty());
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(Cli, OfTwoInitsAtOnceOneWinsAndTheOtherSaysSo) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir home;
    Out a, b;
    std::thread ta([&] { a = wux({"init", "a"}, {{"WUX_HOME", home.path()}}); });
    std::thread tb([&] { b = wux({"init", "b"}, {{"WUX_HOME", home.path()}}); });
    ta.join();
    tb.join();
    EXPECT_EQ((a.status == 0) + (b.status == 0), 1) << a.err << b.err;
    const Out& lost = a.status == 0 ? b : a;
    const Out& won = a.status == 0 ? a : b;
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.err, "wux: 身份已存在: " + home.file("identity.json") +
                            "（删掉它才能重新生成,但这会让所有朋友认不出你）\n");
    // The identity on disk is the one the winner reported.
    Out who = wux({"whoami"}, {{"WUX_HOME", home.path()}});
    const std::string fp = who.out.substr(who.out.find('\n') + 1, 24);
    EXPECT_NE(won.out.find(fp), std::string::npos);
  }
}

TEST_F(Cli, RootRunInAUsersFolderLeavesFilesTheUserOwns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chown(dir.path().c_str(), 4242, 4343), 0);
  const std::string home = dir.file("conf/wux");
  ASSERT_EQ(wux({"init", "x"}, {{"WUX_HOME", home}}).status, 0);
  for (const std::string& p : {dir.file("conf"), home, home + "/identity.json"}) {
    SCOPED_TRACE(p);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  EXPECT_EQ(wux({"whoami"}, {{"WUX_HOME", home}}).status, 0);
}

TEST_F(Cli, ACorruptKeyIsNeverPrinted) {
  ASSERT_EQ(wux({"init", "a"}).status, 0);
  std::string text = ReadAll(dir.file("identity.json"));
  const size_t at = text.find("\"private_key\": \"") + 16;
  const std::string key = text.substr(at, 44);
  text[at + 10] = '\x01';
  unlink(dir.file("identity.json").c_str());
  WriteFile(dir.file("identity.json"), text, 0600);
  for (const char* c : {"whoami", "share", "invite"}) {
    SCOPED_TRACE(c);
    Out r = wux({c});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wux: wux/identity: 身份文件格式错误: 不是合法 JSON: json: syntax error at line 4, column 29\n");
    for (size_t i = 0; i + 6 <= key.size(); ++i) EXPECT_EQ(r.err.find(key.substr(i, 6)), std::string::npos);
  }
}

TEST_F(Cli, EmptyWuxHomeFallsBackToTheUserFolder) {
  TempDir fakeHome;
  Out r = wux({"init", "x"}, {{"WUX_HOME", ""}, {"HOME", fakeHome.path()}, {"XDG_CONFIG_HOME", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Exists(fakeHome.path() + "/.config/wux/identity.json"));
  TempDir xdg;
  ASSERT_EQ(wux({"init", "y"}, {{"WUX_HOME", ""}, {"HOME", fakeHome.path()}, {"XDG_CONFIG_HOME", xdg.path()}}).status, 0);
  EXPECT_TRUE(Exists(xdg.path() + "/wux/identity.json"));
}

TEST_F(Cli, WhoamiWithMalformedIdentityShowsTheFileError) {
  WriteFile(dir.file("identity.json"), "{not json", 0600);
  Out r = wux({"whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("wux: wux/identity: 身份文件格式错误: 不是合法 JSON: ", 0), 0u) << r.err;
}

TEST_F(Cli, PeersEmptyAndListed) {
  const std::string empty = "还没有配对过任何人。用 wux invite 邀请,或 wux join 接受邀请。\n";
  EXPECT_EQ(wux({"peers"}).out, empty);
  WriteFile(dir.file("peers.json"), R"({"peers": null})");
  EXPECT_EQ(wux({"peers"}).out, empty);

  WriteFile(dir.file("peers.json"), R"({"peers":[
    {"name":"张三丰","pub_key":"x","peer_id":"ABCD-EFGH-JKMN-PQRS-TVWX","share_exit":true,
     "added_at":"2026-12-01T10:00:00Z","rx_bytes":1048575,"tx_bytes":18446744073709551615},
    {"name":"a-very-long-name-over-twenty","pub_key":"","peer_id":"P2","share_exit":false,
     "added_at":"2026-12-01T10:00:00+08:00"}]})");
  Out r = wux({"peers", "extra"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want =
      "名字" + std::string(18, ' ') + " 指纹" + std::string(22, ' ') + " 我分享给他" + std::string(3, ' ') + " 流量\n" +
      "张三丰" + std::string(17, ' ') + " ABCD-EFGH-JKMN-PQRS-TVWX 是" + std::string(7, ' ') + " ↓1024.0KB ↑16.0EB\n" +
      "a-very-long-name-over-twenty P2" + std::string(22, ' ') + " 否" + std::string(7, ' ') + " ↓0B ↑0B\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(Cli, CorruptPeersFileFailsWithNothingOnStdout) {
  WriteFile(dir.file("peers.json"), "");
  Out r = wux({"peers"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("wux: ", 0), 0u);
  EXPECT_GT(r.err.size(), 6u);
  EXPECT_EQ(ReadAll(dir.file("peers.json")), "");
}

TEST_F(Cli, InvalidInviteCodeFailsBeforeAnythingIsPrinted) {
  ASSERT_EQ(wux({"init", "a"}).status, 0);
  Out r = wux({"join", "  "});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "wux: 邀请码无效: wux/identity: 邀请码格式错误: 空字符串\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Cli, InviteAndJoinTakeQrAndJoinTakesACodeBrokenIntoWords) {
  Out alone = wux({"join", "--qr"});
  EXPECT_EQ(alone.err, "wux: 用法: wux join <邀请码>\n");
  EXPECT_EQ(alone.status, 1);
  for (const char* cmd : {"invite", "join"}) {
    Out bad = wux({cmd, "--qrcode", "x"});
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "wux: 未知选项 \"--qrcode\"\n");
    EXPECT_EQ(bad.status, 1);
  }
  // base64url of {"v":3,"c":"x"}, broken in two words as a chat app might:
  // neither half alone would be read as a code of version 3.
  ASSERT_EQ(wux({"init", "a"}).status, 0);
  Out r = wux({"join", "eyJ2IjozLCJj", "--qr", "IjoieCJ9"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "wux: 邀请码无效: wux/identity: 邀请码版本不支持: 是 v3,本程序只认 v1 和 v2\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Cli, InviteWithABadRendezvousURLFailsBeforePrinting) {
  ASSERT_EQ(wux({"init", "a"}).status, 0);
  Out r = wux({"invite"}, {{"WUX_RENDEZVOUS", "no-scheme"}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "wux: wux/identity: 会合服务地址 \"no-scheme\" 缺少 scheme 或 host\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace wux::test
