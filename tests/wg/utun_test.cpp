// The macOS utun's system calls, recorded: which control it asks for,
// which unit it connects to, and the address family in front of packets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "wg/utun.hpp"

namespace wux::wg {
namespace {

// Stands in for the system under OpenUtun and logs setup and close as text, so that tests can
// compare both the calls and their order. Readv and Writev stay out of that log and work on toRead
// and written instead. The fixed descriptor 9 and control id 42 let the expected strings be
// spelled out in full.
class Recorder : public UtunCalls {
 public:
  std::vector<std::string> calls;
  // Compared only with "socket" and "connect"; another name makes nothing fail.
  std::string failAt;                    // the call that fails (its name)
  std::vector<std::vector<uint8_t>> written;
  std::vector<uint8_t> toRead;           // what the next read returns, family header included

  Result<int> ControlSocket() override {
    calls.push_back("socket PF_SYSTEM SOCK_DGRAM SYSPROTO_CONTROL");
    if (failAt == "socket") return SysError("socket PF_SYSTEM", EPERM);
    return 9;
  }
  Result<uint32_t> ControlID(int fd, const std::string& name) override {
    calls.push_back(fmt::format("ioctl {} CTLIOCGINFO {}", fd, name));
    return 42;
  }
  Error Connect(int fd, uint32_t id, uint32_t unit) override {
    calls.push_back(fmt::format("connect {} sc_id={} sc_unit={}", fd, id, unit));
    if (failAt == "connect") return SysError("connect utun", EBUSY);
    return {};
  }
  Result<std::string> IfName(int fd) override {
    calls.push_back(fmt::format("getsockopt {} UTUN_OPT_IFNAME", fd));
    return std::string("utun3");
  }
  Error Nonblock(int fd) override {
    calls.push_back(fmt::format("fcntl {} O_NONBLOCK", fd));
    return {};
  }
  // Fills the caller's buffers in turn until they or toRead run out. The bytes are not consumed,
  // so a second read returns the same packet, and an empty toRead gives 0.
  ssize_t Readv(int, const iovec* iov, int n) override {
    size_t at = 0;
    for (int i = 0; i < n && at < toRead.size(); ++i) {
      // Takes the smaller of the buffer's room and what is left: 7 bytes into a 4-byte buffer and
      // then a larger one are split 4 and 3.
      const size_t k = std::min(iov[i].iov_len, toRead.size() - at);
      std::memcpy(iov[i].iov_base, toRead.data() + at, k);
      at += k;
    }
    return static_cast<ssize_t>(at);
  }
  // Joins the pieces, so one call makes one entry in written however the header and packet were
  // split.
  ssize_t Writev(int, const iovec* iov, int n) override {
    std::vector<uint8_t> all;
    for (int i = 0; i < n; ++i) {
      auto* b = static_cast<const uint8_t*>(iov[i].iov_base);
      all.insert(all.end(), b, b + iov[i].iov_len);
    }
    written.push_back(all);
    return static_cast<ssize_t>(all.size());
  }
  void Close(int fd) override { calls.push_back(fmt::format("close {}", fd)); }
};

TEST(Utun, OpensTheUnitAskedForOrLetsTheSystemChoose) {
  const struct {
    // The unit sent is the number in the name plus one, so utun7 gives 8; a plain utun gives 0,
    // which leaves the choice to the system.
    const char* name;
    const char* connect;
  } cases[] = {{"utun", "connect 9 sc_id=42 sc_unit=0"}, {"utun7", "connect 9 sc_id=42 sc_unit=8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    auto tun = OpenUtun(TunOptions{c.name, true}, rec);
    ASSERT_TRUE(tun) << tun.error().text();
    // The name comes from IfName's answer, not from the request, so it is utun3 even when utun7
    // was asked for.
    EXPECT_EQ((*tun)->Name(), "utun3");
    EXPECT_FALSE((*tun)->Offloads());
    // Destroying the device here gets its close into the log before the comparison; rec is shared,
    // so the log outlives it.
    tun->reset();
    EXPECT_EQ(rec->calls, (std::vector<std::string>{"socket PF_SYSTEM SOCK_DGRAM SYSPROTO_CONTROL",
                                                    "ioctl 9 CTLIOCGINFO com.apple.net.utun_control", c.connect,
                                                    "getsockopt 9 UTUN_OPT_IFNAME", "fcntl 9 O_NONBLOCK", "close 9"}));
  }
}

TEST(Utun, RefusesOtherNamesAndClosesWhatFailedHalfway) {
  for (const char* bad : {"tun0", "utunx", "utun-1", "utun7a"}) {
    auto rec = std::make_shared<Recorder>();
    EXPECT_FALSE(OpenUtun(TunOptions{bad, true}, rec)) << bad;
    // A bad name must be refused before the first system call, leaving no descriptor to clean up.
    EXPECT_TRUE(rec->calls.empty()) << bad;
  }
  auto rec = std::make_shared<Recorder>();
  // By the time connect fails the socket is already open, so the last call logged must be its
  // close.
  rec->failAt = "connect";
  auto tun = OpenUtun(TunOptions{"utun2", true}, rec);
  ASSERT_FALSE(tun);
  EXPECT_NE(tun.error().text().find("connect utun"), std::string::npos);
  EXPECT_EQ(rec->calls.back(), "close 9");
}

TEST(Utun, PacketsCarryTheirAddressFamilyInFront) {
  auto rec = std::make_shared<Recorder>();
  auto tun = OpenUtun(TunOptions{"utun", true}, rec);
  ASSERT_TRUE(tun);
  std::vector<uint8_t> v4(20, 0), v6(40, 0);
  // The high four bits of the first byte are the IP version, here 4 and below 6; the rest of each
  // header can stay zero.
  v4[0] = 0x45;
  v6[0] = 0x60;
  for (auto* p : {&v4, &v6}) {
    iovec iov{p->data(), p->size()};
    ASSERT_FALSE((*tun)->Write(std::span<const iovec>(&iov, 1)));
  }
  ASSERT_EQ(rec->written.size(), 2u);
  // The family is four bytes in network order: 2 is AF_INET and 30 is AF_INET6 on macOS. With it,
  // the 20-byte packet becomes 24.
  EXPECT_EQ(std::vector<uint8_t>(rec->written[0].begin(), rec->written[0].begin() + 4), (std::vector<uint8_t>{0, 0, 0, 2}));
  EXPECT_EQ(std::vector<uint8_t>(rec->written[1].begin(), rec->written[1].begin() + 4), (std::vector<uint8_t>{0, 0, 0, 30}));
  EXPECT_EQ(rec->written[0].size(), 24u);
  std::vector<uint8_t> junk = {0x10, 1, 2};
  iovec j{junk.data(), junk.size()};
  EXPECT_TRUE((*tun)->Write(std::span<const iovec>(&j, 1)));  // not IP: refused, nothing written
  EXPECT_EQ(rec->written.size(), 2u);
  // A read hands over the packet without the family.
  rec->toRead = {0, 0, 0, 2, 0x45, 7, 7};
  uint8_t buf[64];
  auto n = (*tun)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  // Of the 7 bytes supplied, 4 are the family, which leaves 3 for the caller, starting at 0x45.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(buf[0], 0x45);
}

}  // namespace
}  // namespace wux::wg
