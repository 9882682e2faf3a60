// A relay between two hosts behind symmetric NATs, through the lab's real
// coturn (lab.sh --turn): host A allocates and permits B's public IP; B
// sends to A's relayed address from behind its NAT (a new port for that
// destination), A learns B's exact address from the first Data indication,
// binds a channel to it and answers through it.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "lab.hpp"
#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "lab-turn-secret";

std::string driver() { return std::string(WUX_BUILD_DIR) + "/tests/turn_driver"; }

std::string field(const std::string& out, const std::string& key) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// Waits until the file holds a line starting with key; returns its value.
std::string waitField(const std::string& path, const std::string& key, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (Exists(path)) {
      std::string v = field(ReadAll(path), key);
      if (!v.empty()) return v;
    }
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

TEST(TurnLab, SymmetricNATsTalkThroughTheRelay) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  Lab lab;
  lab.Up({"--nat-a", "sym", "--nat-b", "sym", "--turn", kSecret});
  TempDir dir;
  std::string log = dir.file("relay.log");
  lab.Bg("a", log,
         {driver(), "relay", "--server", "203.0.113.6:3478", "--secret", kSecret, "--peer-ip", "203.0.113.20",
          "--echoes", "5", "--timeout", "40"});
  std::string relayed = waitField(log, "relayed", 20s);
  ASSERT_FALSE(relayed.empty()) << ReadAll(log);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(relayed, m, std::regex(R"(203\.0\.113\.6:(\d+))"))) << relayed;
  int port = std::stoi(m[1]);
  EXPECT_GE(port, 49152);
  EXPECT_LE(port, 49407);
  EXPECT_EQ(field(ReadAll(log), "mapped").rfind("203.0.113.10:", 0), 0u) << ReadAll(log);

  wux::test::Run r = lab.Exec("b", {driver(), "ping", "--to", relayed, "--count", "5", "--timeout", "20"}, {.timeout = 60s});
  EXPECT_EQ(r.status, 0) << r.out << r.err << ReadAll(log);
  EXPECT_EQ(field(r.out, "got"), "5");

  EXPECT_EQ(waitField(log, "released", 20s), "ok") << ReadAll(log);
  EXPECT_EQ(field(ReadAll(log), "echoed"), "5");
  // The first answer went as a Send indication, the later ones on the channel.
  EXPECT_GE(std::stoi("0" + field(ReadAll(log), "via-channel")), 1) << ReadAll(log);
}

}  // namespace
}  // namespace wux::test
