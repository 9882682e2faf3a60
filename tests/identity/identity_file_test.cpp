#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "identity/configfile.hpp"
#include "identity/identity.hpp"
#include "support.hpp"

namespace wux::identity {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteFile;

constexpr const char* kAlicePriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr const char* kAlicePub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr const char* kBobPub = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

bool hasTempFiles(const std::string& dir) {
  for (const auto& name : test::ListDir(dir)) {
    if (name.starts_with(".wux-identity-") && name.ends_with(".tmp")) return true;
  }
  return false;
}

Identity alice(std::string name = "Alice") {
  Identity id;
  id.Private = *ParseKey(kAlicePriv);
  id.Public = *ParseKey(kAlicePub);
  id.Name = std::move(name);
  return id;
}

// Limits the size of files this process may write, so that a write fails
// with EFBIG (root ignores permissions, but not this limit).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST(IdentityFile, SaveThenLoadRoundTrips) {
  TempDir dir;
  const std::string path = dir.file("identity.json");
  ASSERT_FALSE(alice("  Alice B  ").Save(path));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(ReadAll(path), std::string("{\n  \"version\": 1,\n  \"name\": \"  Alice B  \",\n  \"private_key\": \"") +
                               kAlicePriv + "\",\n  \"public_key\": \"" + kAlicePub + "\"\n}\n");
  auto id = Load(path);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->Private.String(), kAlicePriv);
  EXPECT_EQ(id->Public.String(), kAlicePub);
  EXPECT_EQ(id->Name, "  Alice B  ");
  EXPECT_FALSE(hasTempFiles(dir.path()));
}

TEST(IdentityFile, SaveCreatesMissingFoldersPrivately) {
  TempDir dir;
  const std::string path = dir.file("a/b/identity.json");
  Identity id = alice();
  id.Public = Key{};  // the derived key is written
  ASSERT_FALSE(id.Save(path));
  EXPECT_EQ(modeOf(dir.file("a")), 0700u);
  EXPECT_EQ(modeOf(dir.file("a/b")), 0700u);
  EXPECT_EQ(Load(path)->Public.String(), kAlicePub);
}

TEST(IdentityFile, SaveRefusesBadIdentitiesAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.file("identity.json");
  Identity mismatch = alice();
  mismatch.Public = *ParseKey(kBobPub);
  Error err = mismatch.Save(path);
  EXPECT_EQ(err.text(), "wux/identity: 公钥和私钥不匹配: 拒绝保存");
  EXPECT_TRUE(Is(err, ErrKeyMismatch));
  err = Identity{}.Save(path);
  EXPECT_EQ(err.text(), "wux/identity: 密钥是全零: 私钥为空,没有东西可存");
  EXPECT_TRUE(Is(err, ErrZeroKey));
  EXPECT_TRUE(test::ListDir(dir.path()).empty());
}

TEST(IdentityFile, FailedSaveKeepsOldFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("identity.json");
  const std::string old = "old content, not to be lost\n";
  WriteFile(path, old, 0600);
  Error err;
  {
    FileSizeLimit limit(16);
    err = alice().Save(path);
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("wux/identity: 写 " + dir.path() + "/.wux-identity-")) << err.text();
  EXPECT_EQ(ReadAll(path), old);
  EXPECT_FALSE(hasTempFiles(dir.path()));

  // A rename onto a folder fails after the temporary file was written.
  const std::string folder = dir.file("taken");
  mkdir(folder.c_str(), 0700);
  err = alice().Save(folder);
  EXPECT_TRUE(err.text().starts_with("wux/identity: 落盘 " + folder + " 失败: ")) << err.text();
  EXPECT_FALSE(hasTempFiles(dir.path()));
}

TEST(IdentityFile, LoadChecksPermissions) {
  TempDir dir;
  const std::string path = dir.file("identity.json");
  ASSERT_FALSE(alice().Save(path));
  for (unsigned mode : {0640u, 0700u, 0604u}) {
    SCOPED_TRACE(mode);
    chmod(path.c_str(), mode);
    auto id = Load(path);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), fmt::format("wux/identity: 私钥文件权限过宽: {} 是 {:#o},应当是 0600", path, mode));
    EXPECT_TRUE(Is(id.error(), ErrPermTooOpen));
  }
  for (unsigned mode : {0400u, 0600u}) {
    SCOPED_TRACE(mode);
    chmod(path.c_str(), mode);
    EXPECT_TRUE(Load(path));
  }
}

TEST(IdentityFile, LoadReportsMissingFileAndFolder) {
  TempDir dir;
  auto missing = Load(dir.file("nope.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().text(), "stat " + dir.file("nope.json") + ": No such file or directory");

  // A folder is reported as such, before its (open) mode is looked at.
  const std::string folder = dir.file("folder");
  mkdir(folder.c_str(), 0755);
  auto id = Load(folder);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "wux/identity: 身份文件格式错误: " + folder + " 是目录");
  EXPECT_TRUE(Is(id.error(), ErrIdentityFormat));
}

TEST(IdentityFile, LoadRejectsMalformedFiles) {
  const std::string priv31 = base64Std(std::string(31, 'k'));
  const std::string zero = std::string(43, 'A') + "=";
  auto doc = [](std::string members) { return "{" + members + "}"; };
  auto keys = [](std::string priv, std::string pub) {
    return "\"private_key\": \"" + priv + "\", \"public_key\": \"" + pub + "\"";
  };
  const std::string fmtErr = "wux/identity: 身份文件格式错误: ";
  struct Case {
    const char* name;
    std::string content;
    std::string msg;  // exact, or a prefix when it ends with "…"
    std::vector<const Kind*> kinds;
    std::vector<const Kind*> notKinds;
  } cases[] = {
      {"not json", "hello", fmtErr + "不是合法 JSON: …", {&ErrIdentityFormat}, {}},
      {"empty", "", fmtErr + "不是合法 JSON: …", {&ErrIdentityFormat}, {}},
      {"array", "[1]", fmtErr + "不是合法 JSON: …", {&ErrIdentityFormat}, {}},
      {"version with fraction", doc("\"version\": 1.0, " + keys(kAlicePriv, "")), fmtErr + "不是合法 JSON: …",
       {&ErrIdentityFormat}, {}},
      {"name of wrong type", doc("\"version\": 1, \"name\": 5, " + keys(kAlicePriv, "")), fmtErr + "不是合法 JSON: …",
       {&ErrIdentityFormat}, {}},
      {"version 2", doc("\"version\": 2, " + keys(kAlicePriv, "")), fmtErr + "版本是 2,本程序只认 1",
       {&ErrIdentityFormat}, {}},
      {"version missing", doc(keys(kAlicePriv, "")), fmtErr + "版本是 0,本程序只认 1", {&ErrIdentityFormat}, {}},
      {"private key blank", doc("\"version\": 1, " + keys("  ", "")), fmtErr + "缺少 private_key",
       {&ErrIdentityFormat}, {}},
      {"private key missing", doc("\"version\": 1"), fmtErr + "缺少 private_key", {&ErrIdentityFormat}, {}},
      {"private key 31 bytes", doc("\"version\": 1, " + keys(priv31, "")),
       fmtErr + "private_key 无效: wux/identity: 密钥长度不对: 解出 31 字节,应当是 32 字节",
       {&ErrIdentityFormat, &ErrKeyLength}, {}},
      {"private key zero", doc("\"version\": 1, " + keys(zero, "")),
       fmtErr + "wux/identity: 密钥是全零: 私钥为空", {&ErrIdentityFormat, &ErrZeroKey}, {}},
      {"public key invalid", doc("\"version\": 1, " + keys(kAlicePriv, "abc!")),
       fmtErr + "public_key 无效: wux/identity: 密钥不是合法的 base64: illegal base64 data at input byte 3",
       {&ErrIdentityFormat, &ErrKeyBase64}, {}},
      {"public key of another", doc("\"version\": 1, " + keys(kAlicePriv, kBobPub)),
       "wux/identity: 公钥和私钥不匹配: 文件可能被改过", {&ErrKeyMismatch}, {&ErrIdentityFormat}},
  };
  TempDir dir;
  const std::string path = dir.file("identity.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content, 0600);
    auto id = Load(path);
    ASSERT_FALSE(id);
    const std::string& text = id.error().text();
    if (c.msg.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.msg.substr(0, c.msg.size() - 3)) && text.size() > c.msg.size()) << text;
    } else {
      EXPECT_EQ(text, c.msg);
    }
    for (const Kind* k : c.kinds) EXPECT_TRUE(Is(id.error(), *k)) << k->text;
    for (const Kind* k : c.notKinds) EXPECT_FALSE(Is(id.error(), *k)) << k->text;
  }
}

TEST(IdentityFile, LoadIsLenientWhereTheFormatAllows) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantName;
  } cases[] = {
      {"no public key", std::string("{\"version\": 1, \"name\": \"x\", \"private_key\": \"") + kAlicePriv + "\"}",
       "x"},
      {"empty public key and unknown member",
       std::string("{\"version\": 1, \"extra\": [1], \"private_key\": \"") + kAlicePriv + "\", \"public_key\": \"\"}",
       ""},
      {"names in other letter case",
       std::string("{\"VERSION\": 1, \"Name\": \" y \", \"Private_Key\": \"") + kAlicePriv + "\", \"PUBLIC_KEY\": \" " +
           kAlicePub + " \"}",
       " y "},
      {"exact name preferred",
       std::string("{\"version\": 1, \"NAME\": \"upper\", \"name\": \"exact\", \"private_key\": \"") + kAlicePriv +
           "\"}",
       "exact"},
  };
  TempDir dir;
  const std::string path = dir.file("identity.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content, 0600);
    auto id = Load(path);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->Public.String(), kAlicePub);
    EXPECT_EQ(id->Name, c.wantName);
  }
}

// The file Save writes for alice, with the private key text replaced.
std::string fileWithKey(const std::string& priv) {
  return std::string("{\n  \"version\": 1,\n  \"name\": \"Alice\",\n  \"private_key\": \"") + priv +
         "\",\n  \"public_key\": \"" + kAlicePub + "\"\n}\n";
}

// Whether text holds any 6 characters in a row of the private key's text.
bool leaksKey(const std::string& text) {
  const std::string key = kAlicePriv;
  for (size_t i = 0; i + 6 <= key.size(); ++i) {
    if (text.find(key.substr(i, 6)) != std::string::npos) return true;
  }
  return false;
}

TEST(IdentityFile, ErrorsAboutACorruptFileNeverShowTheKey) {
  const std::string k = kAlicePriv;
  auto with = [&](size_t at, std::string_view put) { return k.substr(0, at) + std::string(put) + k.substr(at + 1); };
  const std::string good = fileWithKey(k);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"control byte in the key", fileWithKey(with(10, "\x01"))},
      {"escape sequence in the key", fileWithKey(with(10, "\x1b[2J"))},
      {"line feed in the key", fileWithKey(with(20, "\n"))},
      {"NUL in the key", fileWithKey(with(5, std::string(1, '\0')))},
      {"DEL in the key", fileWithKey(with(12, "\x7f"))},
      {"byte that is not UTF-8 in the key", fileWithKey(with(30, "\xff"))},
      {"quote in the key", fileWithKey(with(15, "\""))},
      {"escaped control in the key", fileWithKey(with(10, "\\u0001"))},
      {"character outside base64", fileWithKey(with(3, "*"))},
      {"key cut short", fileWithKey(k.substr(0, 40))},
      {"key made longer", fileWithKey(k.substr(0, 43) + "AAAA=")},
      {"truncated inside the key", good.substr(0, good.find(k) + 25)},
      {"truncated after the key", good.substr(0, good.find(k) + k.size() + 1)},
      {"key as a list", "{\"version\": 1, \"private_key\": [\"" + k + "\"]}"},
      {"key as an object", "{\"version\": 1, \"private_key\": {\"k\": \"" + k + "\"}}"},
      {"version of the wrong type", "{\"version\": \"1\", \"private_key\": \"" + k + "\"}"},
      {"version with a fraction", "{\"version\": 1.5, \"private_key\": \"" + k + "\"}"},
      {"name of the wrong type", "{\"version\": 1, \"name\": 5, \"private_key\": \"" + k + "\"}"},
      {"garbage after the object", good + "}\"" + k + "\""},
      {"key in a second document", good + "{\"private_key\": \"" + k + "\"}"},
      {"wrong version", "{\"version\": 2, \"private_key\": \"" + k + "\"}"},
      {"public key of another", fileWithKey(k).replace(good.find(kAlicePub), 44, kBobPub)},
  };
  TempDir dir;
  const std::string path = dir.file("identity.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content, 0600);
    auto id = Load(path);
    ASSERT_FALSE(id);
    const std::string& text = id.error().text();
    EXPECT_FALSE(leaksKey(text)) << text;
    EXPECT_EQ(text.find("last read"), std::string::npos) << text;
    for (unsigned char ch : text) EXPECT_GE(ch, 0x20) << text;
    EXPECT_TRUE(Is(id.error(), ErrIdentityFormat) || Is(id.error(), ErrKeyMismatch)) << text;
  }
}

TEST(IdentityFile, SyntaxErrorsNameLineAndColumn) {
  std::string key = kAlicePriv;
  key[10] = '\x01';
  TempDir dir;
  const std::string path = dir.file("identity.json");
  WriteFile(path, fileWithKey(key), 0600);
  // "  "private_key": "" is 18 characters: the key's 11th is column 29.
  EXPECT_EQ(Load(path).error().text(),
            "wux/identity: 身份文件格式错误: 不是合法 JSON: json: syntax error at line 4, column 29");
}

TEST(IdentityFile, LoadRefusesWhatIsNotAPrivateRegularFile) {
  TempDir dir;
  const std::string real = dir.file("real.json");
  ASSERT_FALSE(alice().Save(real));
  const std::string path = dir.file("identity.json");
  const std::string F = "wux/identity: 身份文件格式错误: ";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string msg;
    const Kind* kind;
  } cases[] = {
      {"symbolic link to a good file", [&] { ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0); },
       F + path + " 是符号链接,请换成普通文件", &ErrFileLink},
      {"dangling symbolic link", [&] { ASSERT_EQ(symlink(dir.file("none").c_str(), path.c_str()), 0); },
       F + path + " 是符号链接,请换成普通文件", &ErrFileLink},
      {"FIFO (would block a reader)", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       F + path + " 不是普通文件,请换成普通文件", &ErrFileType},
      {"file over 64 KiB", [&] { WriteFile(path, ReadAll(real) + std::string(64 * 1024, ' '), 0600); },
       F + path + " 超过 65536 字节,不是 wux 写的文件,请检查或删掉它", &ErrFileSize},
      {"group may write", [&] { WriteFile(path, ReadAll(real), 0620); },
       "wux/identity: 私钥文件权限过宽: " + path + " 是 0620,应当是 0600", &ErrPermTooOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    c.make();
    auto id = Load(path);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), c.msg);
    EXPECT_TRUE(Is(id.error(), *c.kind));
  }
}

TEST(IdentityFile, LoadAcceptsOnlyFilesOfRootOrTheFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  TempDir dir;
  const std::string path = dir.file("identity.json");
  ASSERT_FALSE(alice().Save(path));
  ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
  auto id = Load(path);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "wux/identity: 私钥文件权限过宽: " + path +
                                   " 的属主是 uid 4242,应当是 root 或目录的属主 uid 0,请用 chown 改正");
  EXPECT_TRUE(Is(id.error(), ErrPermTooOpen));
  // The folder's owner may own it.
  ASSERT_EQ(chown(dir.path().c_str(), 4242, 4242), 0);
  EXPECT_TRUE(Load(path)) << Load(path).error().text();
}

TEST(IdentityFile, LoadRefusesNamesAnInviteCouldNotCarry) {
  TempDir dir;
  const std::string path = dir.file("identity.json");
  struct Case {
    std::string name, why;
  } cases[] = {
      {"Eve\\u001b[2J", "显示名含控制字符"},
      {"a\\nb", "显示名含控制字符"},
      {std::string(65, 'x'), "显示名超过 64 个字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, "{\"version\": 1, \"name\": \"" + c.name + "\", \"private_key\": \"" + kAlicePriv + "\"}", 0600);
    auto id = Load(path);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), "wux/identity: 身份文件格式错误: name 不能用: " + c.why + ",请在 " + path + " 里改正");
  }
}

TEST(IdentityFile, SaveNeverReplacesAnythingAtThePath) {
  TempDir dir;
  const std::string path = dir.file("identity.json");
  WriteFile(path, "existing", 0600);
  Error err = alice().Save(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(SysErrnoOf(err), EEXIST) << err.text();
  EXPECT_EQ(ReadAll(path), "existing");

  // A link at the path is not followed: the file it points to is not made.
  const std::string link = dir.file("linked.json");
  ASSERT_EQ(symlink(dir.file("victim").c_str(), link.c_str()), 0);
  err = alice().Save(link);
  EXPECT_EQ(SysErrnoOf(err), EEXIST) << err.text();
  EXPECT_FALSE(test::Exists(dir.file("victim")));
  EXPECT_FALSE(hasTempFiles(dir.path()));
}

TEST(IdentityFile, OfSeveralProcessesSavingAtOnceExactlyOneWins) {
  TempDir dir;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir.file("identity-" + std::to_string(round) + ".json");
    std::vector<pid_t> kids;
    for (int i = 0; i < 6; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto id = Generate("n");
        Error err = id ? id->Save(path) : id.error();
        _exit(!err ? 0 : SysErrnoOf(err) == EEXIST ? 1 : 2);
      }
      kids.push_back(pid);
    }
    std::multiset<int> codes;
    for (pid_t pid : kids) {
      int status = 0;
      waitpid(pid, &status, 0);
      codes.insert(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    EXPECT_EQ(codes.count(0), 1u);
    EXPECT_EQ(codes.count(1), 5u);
    EXPECT_TRUE(Load(path)) << Load(path).error().text();
  }
  EXPECT_FALSE(hasTempFiles(dir.path()));
}

TEST(IdentityFile, SaveAsRootInAUsersFolderLeavesTheUsersFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), 4242, 4343), 0);
  const std::string path = dir.file("conf/wux/identity.json");
  ASSERT_FALSE(alice().Save(path));
  for (const std::string& p : {dir.file("conf"), dir.file("conf/wux"), path}) {
    SCOPED_TRACE(p);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(Load(path));
}

}  // namespace
}  // namespace wux::identity
