// `cmake --install` puts the programs, the systemd unit and the example
// settings under the prefix, and systemd itself accepts the unit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.hpp"

namespace wux::test {
namespace {

TEST(Install, ProgramsUnitAndSettingsUnderThePrefix) {
  TempDir prefix;
  test::Run inst = RunProgram({"cmake", "--install", WUX_BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
  const std::string unit = prefix.file("lib/systemd/system/wux-rendezvous.service");
  for (const std::string& f : {prefix.file("bin/wux"), prefix.file("bin/wux-rendezvous"), unit,
                               prefix.file("etc/wux-rendezvous/wux-rendezvous.env.example"),
                               prefix.file("etc/wux-rendezvous/turnserver.conf.example")}) {
    EXPECT_TRUE(Exists(f)) << f;
  }
  struct stat st{};
  ASSERT_EQ(stat(prefix.file("etc/wux-rendezvous/credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The unit runs the installed program with the installed settings.
  const std::string text = ReadAll(unit);
  EXPECT_NE(text.find("ExecStart=" + prefix.file("bin/wux-rendezvous") + " $WUX_RENDEZVOUS_OPTS\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("EnvironmentFile=-" + prefix.file("etc/wux-rendezvous/wux-rendezvous.env") + "\n"),
            std::string::npos);
  for (const char* key : {"DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict", "LimitNOFILE=",
                          "LoadCredential=", "Restart=on-failure", "RestrictAddressFamilies="}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(RunProgram({prefix.file("bin/wux-rendezvous"), "--help"}).status, 0);

  test::Run which = RunProgram({"sh", "-c", "command -v systemd-analyze"});
  if (which.status != 0) GTEST_SKIP() << "no systemd-analyze here";
  test::Run verify = RunProgram({"systemd-analyze", "verify", unit});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.err, "") << "systemd-analyze has remarks on the unit";
}

}  // namespace
}  // namespace wux::test
