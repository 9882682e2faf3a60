// Replacing and restoring the resolver file in a temporary folder: a regular
// file, a symlink (the usual case), a dangling one, none at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guard/system.hpp"
#include "support.hpp"

namespace wux::guard {
namespace {

const std::string kOurs = resolvConfText(MustParseAddr("10.72.0.1"));

// What lstat and the content say about a path.
std::string describe(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) {
    char buf[256];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return "link -> " + std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
  return std::string("file ") + mode + " " + test::ReadAll(path);
}

TEST(ResolvConf, ReplacedWhileJoinedAndRestoredExactly) {
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&, const std::string&)> make;
  } cases[] = {
      {"regular file",
       [](const test::TempDir&, const std::string& p) {
         test::WriteFile(p, "# from dhcp\nsearch lan\nnameserver 192.168.1.1\n", 0640);
       }},
      {"symlink",
       [](const test::TempDir& d, const std::string& p) {
         test::WriteFile(d.file("stub-resolv.conf"), "nameserver 127.0.0.53\n");
         ASSERT_EQ(::symlink("stub-resolv.conf", p.c_str()), 0);
       }},
      {"dangling symlink",
       [](const test::TempDir&, const std::string& p) {
         ASSERT_EQ(::symlink("../run/resolvconf/resolv.conf", p.c_str()), 0);
       }},
      {"absent", [](const test::TempDir&, const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("resolv.conf");
    c.make(dir, path);
    const std::string before = describe(path);
    const std::string stub = describe(dir.file("stub-resolv.conf"));
    auto change = resolvConfChange(path, kOurs);
    ASSERT_TRUE(change) << change.error().text();
    ASSERT_FALSE(applyResolvConf(*change));
    EXPECT_EQ(describe(path), "file 644 " + kOurs);
    EXPECT_EQ(describe(dir.file("stub-resolv.conf")), stub);  // a link is replaced, never written through
    // The record is all the undo needs (a journal keeps it as JSON).
    Change replayed{change->op, Json::parse(change->args.dump())};
    ASSERT_FALSE(undoResolvConf(replayed));
    EXPECT_EQ(describe(path), before);
    EXPECT_FALSE(undoResolvConf(replayed));  // twice: nothing more happens
    EXPECT_EQ(describe(path), before);
    EXPECT_EQ(::access(dir.file(".resolv.conf.wux-" + std::to_string(::getpid())).c_str(), F_OK), -1);
  }
}

TEST(ResolvConf, ANewerFileWrittenMeanwhileStays) {
  test::TempDir dir;
  const std::string path = dir.file("resolv.conf");
  test::WriteFile(path, "nameserver 192.168.1.1\n");
  auto change = resolvConfChange(path, kOurs);
  ASSERT_TRUE(change);
  ASSERT_FALSE(applyResolvConf(*change));
  test::WriteFile(path, "nameserver 192.168.7.1\n");  // the DHCP client renewed
  EXPECT_FALSE(undoResolvConf(*change));
  EXPECT_EQ(test::ReadAll(path), "nameserver 192.168.7.1\n");
}

TEST(ResolvConf, WhatCannotBeRestoredExactlyIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;
  } cases[] = {
      {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "既不是文件也不是链接"},
      {"not UTF-8", [](const std::string& p) { test::WriteFile(p, "nameserver 10.0.0.1 \xff\xfe\n"); }, "不是 UTF-8"},
      {"huge", [](const std::string& p) { test::WriteFile(p, std::string(70000, '#')); }, "太大"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("resolv.conf");
    c.make(path);
    const std::string before = describe(path);
    auto change = resolvConfChange(path, kOurs);
    ASSERT_FALSE(change);
    EXPECT_NE(change.error().text().find(c.want), std::string::npos) << change.error().text();
    EXPECT_EQ(describe(path), before);
  }
}

}  // namespace
}  // namespace wux::guard
