// Benchmark (prints figures, asserts nothing): what a flood of punch probes
// from many ports draws from a running Punch, and what authenticating a
// probe costs.
//
//   nat_probe_flood [--ports N] [--rounds R] [--seconds S]
//
// For each kind of flood a Punch runs for S seconds on a loopback socket
// (its one target never answers) while N sockets on 127.0.0.2 send it one
// probe each per round, R rounds 20 ms apart from its start; every datagram
// the flooders get back during the punch is counted. Lines: "flood MODE
// probes P answers A answers_per_probe X datagrams_per_probe Y", then the
// cost of one probe: "verify_ns_per_probe N" (decode and check the MAC),
// "mac_ns_per_probe N" (make one) and "v1_decode_ns_per_probe N".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sys.hpp"
#include "nat/punch.hpp"

using namespace wux;
using namespace wux::nat;
using namespace std::chrono_literals;

namespace {

struct Flood {
  const char* mode;
  std::optional<ProbeAuth> victimAuth;
  std::vector<uint8_t> probe;
};

size_t drain(const std::vector<int>& fds, size_t& answers) {
  size_t got = 0;
  uint8_t buf[64];
  for (int fd : fds) {
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      ++got;
      if (n > 5 && buf[5] == kAnswerKind) ++answers;
    }
  }
  return got;
}

void runFlood(const Flood& f, int ports, int rounds, int seconds) {
  auto victim = UDPConn::ListenUDP4();
  if (!victim) return (void)std::printf("flood %s error %s\n", f.mode, victim.error().text().c_str());
  const AddrPort to = MustParseAddrPort("127.0.0.1:" + std::to_string(*localPort(&*victim)));
  const Duration length = std::chrono::seconds(seconds);
  std::thread punch([&, conn = std::move(*victim)]() mutable {
    auto [ctx, cancel] = WithTimeout(Context::Background(), length);
    (void)Punch(ctx, &conn, {{MustParseAddrPort("127.0.0.1:9"), CandidateSrflx}}, f.victimAuth);
    cancel();
  });
  std::this_thread::sleep_for(50ms);  // the punch is listening
  std::vector<int> fds;
  sockaddr_storage dst{};
  const socklen_t dstLen = to.ToSockaddr(dst);
  for (int i = 0; i < ports; ++i) {
    auto fd = sys::Socket(AF_INET, SOCK_DGRAM, 0, true);
    sockaddr_storage src{};
    socklen_t srcLen = MustParseAddrPort("127.0.0.2:0").ToSockaddr(src);
    if (!fd || ::bind(*fd, reinterpret_cast<sockaddr*>(&src), srcLen) != 0) break;
    fds.push_back(*fd);
  }
  size_t probes = 0, answers = 0, datagrams = 0;
  const TimePoint end = Clock::now() + length;
  for (int r = 0; r < rounds; ++r) {
    for (int fd : fds) {
      if (::sendto(fd, f.probe.data(), f.probe.size(), 0, reinterpret_cast<sockaddr*>(&dst), dstLen) > 0) ++probes;
    }
    std::this_thread::sleep_for(20ms);
    datagrams += drain(fds, answers);
  }
  // What the punch still sends them until it ends.
  while (Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    datagrams += drain(fds, answers);
  }
  punch.join();
  datagrams += drain(fds, answers);
  for (int fd : fds) ::close(fd);
  std::printf("flood %-16s probes %zu answers %zu answers_per_probe %.3f datagrams_per_probe %.3f\n", f.mode, probes,
              answers, probes ? double(answers) / probes : 0.0, probes ? double(datagrams) / probes : 0.0);
  std::fflush(stdout);
}

template <class F>
double nsPerOp(int n, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  int ports = 200, rounds = 1, seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    int* into = std::strcmp(argv[i], "--ports") == 0    ? &ports
                : std::strcmp(argv[i], "--rounds") == 0 ? &rounds
                : std::strcmp(argv[i], "--seconds") == 0 ? &seconds
                                                         : nullptr;
    const std::string_view v(argv[i + 1]);
    if (!into || std::from_chars(v.data(), v.data() + v.size(), *into).ptr != v.data() + v.size() || *into <= 0) {
      std::fprintf(stderr, "usage: nat_probe_flood [--ports N] [--rounds R] [--seconds S]\n");
      return 2;
    }
  }
  ProbeKey key{};
  key.fill(0x42);
  const probeNonce theirs{9, 9, 9, 9, 9, 9, 9, 9};
  auto v1 = encodeProbe(kProbeKind, theirs);
  auto forged = encodeProbeV2(kProbeKind, theirs, ProbeKey{}, ProbeRole::Client);
  auto replayed = encodeProbeV2(kProbeKind, theirs, key, ProbeRole::Client);
  const ProbeAuth auth{key, ProbeRole::Provider};
  const std::vector<Flood> floods = {
      {"v1-without-key", std::nullopt, {v1.begin(), v1.end()}},
      {"v2-forged", auth, {forged.begin(), forged.end()}},
      {"v2-replayed", auth, {replayed.begin(), replayed.end()}},
  };
  std::printf("probe flood: %d ports x %d rounds, punch of %d s\n", ports, rounds, seconds);
  for (const auto& f : floods) runFlood(f, ports, rounds, seconds);

  constexpr int kOps = 200000;
  volatile bool sink = false;
  std::vector<std::array<uint8_t, kProbeSizeV2>> made;
  for (int i = 0; i < 256; ++i) made.push_back(encodeProbeV2(kProbeKind, probeNonce{uint8_t(i)}, key, ProbeRole::Client));
  const double verify = nsPerOp(kOps, [&](int i) {
    auto d = decodeProbeV2(made[i % made.size()]);
    sink = d && verifyProbeV2(*d, key, ProbeRole::Client);
  });
  const double mac = nsPerOp(kOps, [&](int i) {
    sink = encodeProbeV2(kAnswerKind, probeNonce{uint8_t(i)}, key, ProbeRole::Provider)[20] != 0;
  });
  const double plain = nsPerOp(kOps, [&](int i) {
    auto a = encodeProbe(kProbeKind, probeNonce{uint8_t(i)});
    sink = decodeProbe(a).has_value();
  });
  std::printf("verify_ns_per_probe %.0f\n", verify);
  std::printf("mac_ns_per_probe %.0f\n", mac);
  std::printf("v1_decode_ns_per_probe %.0f\n", plain);
  (void)sink;
  return 0;
}
