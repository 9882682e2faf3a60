#include <gtest/gtest.h>

#include "helpers.hpp"
#include "tunnel/engine.hpp"

namespace wux::tunnel {
namespace {

TEST(Engine, LogLinesRewritten) {
  EXPECT_EQ(rewriteLogLine("DEBUG: (utun0) 2026/12/15 12:01:34 Device started", "wux/wg: "),
            "DEBUG: wux/wg: 2026/12/15 12:01:34 Device started");
  EXPECT_EQ(rewriteLogLine("ERROR: (utun12) 2026/12/15 12:01:34 IPC error -98: failed", "wux/wg: "),
            "ERROR: wux/wg: 2026/12/15 12:01:34 IPC error -98: failed");
  EXPECT_EQ(rewriteLogLine("panic: runtime error", "wux/wg: "), "panic: runtime error");
}

TEST(Engine, StatsFromGet) {
  const std::string h2 = "02" + std::string(62, '1'), h3 = "03" + std::string(62, '1');
  auto s = parseStats("private_key=" + std::string(64, 'a') + "\nlisten_port=51820\npublic_key=" + h2 +
                      "\nendpoint=203.0.113.7:51820\nlast_handshake_time_sec=1700000000\n"
                      "last_handshake_time_nsec=5\ntx_bytes=92\nrx_bytes=1234\npublic_key=" + h3 +
                      "\nrx_bytes=0\ntx_bytes=0\nlast_handshake_time_sec=0\nerrno=0\n\n");
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 2u);
  auto& a = s->at(testing::K(2));
  EXPECT_EQ(a.RxBytes, 1234u);
  EXPECT_EQ(a.TxBytes, 92u);
  EXPECT_EQ(a.LastHandshake, 1700000000);
  EXPECT_EQ(s->at(testing::K(3)).LastHandshake, 0);
  EXPECT_FALSE(parseStats("public_key=zz\n").has_value());
}

}  // namespace
}  // namespace wux::tunnel
