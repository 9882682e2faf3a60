// The watcher against the real kernel: a network namespace per test with
// veth links standing in for a wired link, a second uplink and the run's
// tunnel. The watcher's sockets are opened inside the namespace (the test
// thread enters it just for that); the changes are made with `ip -n`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lab.hpp"
#include "netwatch/netwatch.hpp"
#include "support.hpp"

namespace wux::netwatch {

// Readable snapshots in failure messages.
void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{";
  for (const auto& a : s.addresses) *os << a.String() << " ";
  for (const auto* g : {&s.gateway4, &s.gateway6})
    *os << "gw " << (*g ? (*g)->addr.String() + " dev " + (*g)->ifname : std::string("none")) << " ";
  *os << "}";
}

namespace {

using namespace std::chrono_literals;
using test::RunProgram;

constexpr Duration kSettle = 100ms;

Addr A(const char* s) { return MustParseAddr(s); }

// A namespace that lives as long as the object; the test thread may step
// into it with Enter.
class Netns {
 public:
  Netns() : name_(test::Lab::UniqueName("nw")) {
    auto r = RunProgram({"ip", "netns", "add", name_});
    if (r.status != 0) throw std::runtime_error("ip netns add: " + r.err);
  }
  ~Netns() { RunProgram({"ip", "netns", "del", name_}); }
  const std::string& name() const { return name_; }

  // Runs `ip -n NS args...`; the test fails on a non-zero status.
  void Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name_});
    auto r = RunProgram(args);
    ASSERT_EQ(r.status, 0) << args[3] << " " << args[4] << ": " << r.err;
  }
  void Batch(const std::string& lines) const {
    test::TempDir dir;
    test::WriteFile(dir.file("batch"), lines);
    auto r = RunProgram({"ip", "-n", name_, "-batch", dir.file("batch")});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The calling thread in the namespace until the guard ends.
  class Inside {
   public:
    explicit Inside(const std::string& ns) {
      self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (self_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
      ::close(fd);
    }
    ~Inside() {
      if (::setns(self_, CLONE_NEWNET) != 0) std::abort();  // never run on in the wrong namespace
      ::close(self_);
    }

   private:
    int self_ = -1;
  };

 private:
  std::string name_;
};

// d0 (wired, default routes for both families), d1 (a second uplink with a
// worse metric), wuxtun0 (the run's tunnel), lo. Each is one end of a veth
// pair whose other end (no addresses) is up too, for the carrier.
void buildNetwork(const Netns& ns) {
  ns.Batch(
      "link set lo up\n"
      "link add d0 type veth peer name d0p\n"
      "link add d1 type veth peer name d1p\n"
      "link add wuxtun0 type veth peer name wuxtun0p\n"
      "link set d0p up\n"
      "link set d1p up\n"
      "link set wuxtun0p up\n"
      "link set d0 up\n"
      "link set d1 up\n"
      "link set wuxtun0 up\n"
      "addr add 192.0.2.10/24 dev d0\n"
      "addr add 169.254.7.7/16 dev d0\n"
      "addr add 2001:db8::10/64 dev d0 nodad\n"
      "addr add 198.51.100.10/24 dev d1\n"
      "addr add 10.72.0.2/32 dev wuxtun0\n"
      "route add default via 192.0.2.1 dev d0 metric 100\n"
      "route add default via 198.51.100.1 dev d1 metric 200\n"
      "route add default via 2001:db8::1 dev d0 metric 100\n");
  // A veth gets its carrier from a kernel work queue a moment after it is
  // set up: the watcher must start on links that already run.
  for (int i = 0; i < 200; ++i) {
    auto r = RunProgram({"ip", "-n", ns.name(), "-o", "link", "show", "up"});
    if (r.out.find("state DOWN") == std::string::npos && r.out.find("state LOWERLAYERDOWN") == std::string::npos) return;
    std::this_thread::sleep_for(50ms);
  }
  FAIL() << "the links of " << ns.name() << " are not running after 10 s";
}

Snapshot baseSnapshot() {
  Snapshot s;
  s.addresses = {A("192.0.2.10"), A("198.51.100.10"), A("2001:db8::10")};
  std::sort(s.addresses.begin(), s.addresses.end());
  s.gateway4 = Gateway{A("192.0.2.1"), "d0"};
  s.gateway6 = Gateway{A("2001:db8::1"), "d0"};
  return s;
}

Snapshot withAddr(Snapshot s, const char* a) {
  s.addresses.push_back(A(a));
  std::sort(s.addresses.begin(), s.addresses.end());
  return s;
}

class WatchLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
    fresh();
  }

  // A new namespace with the network built; the old one goes first.
  void fresh() {
    watcher_.reset();
    reports_.clear();
    ns_.reset();
    ns_ = std::make_unique<Netns>();
    buildNetwork(*ns_);
  }

  void start(Options opts) {
    Netns::Inside in(ns_->name());
    auto w = Start(loop_, std::move(opts), [this](const Snapshot& before, const Snapshot& after) {
      reports_.push_back({before, after});
    });
    ASSERT_TRUE(w) << w.error().text();
    watcher_ = std::move(*w);
  }

  // Runs the loop until n reports in all came (bounded: a missing report
  // fails the test instead of hanging it).
  void waitReports(size_t n) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    Error e = loop_.Run(ctx, [&] { return reports_.size() >= n; });
    cancel();
    ASSERT_FALSE(e) << "waited for report " << n << ", have " << reports_.size();
  }

  // Lets the watcher run for many settle times and expects no report in
  // them. A late timer on a loaded machine can only hide a fault here (the
  // sentinel below then shares a burst with what came before), never fail
  // a correct watcher.
  void expectQuiet() {
    size_t n = reports_.size();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10 * kSettle);
    Error e = loop_.Run(ctx, [&] { return reports_.size() > n; });
    cancel();
    EXPECT_TRUE(Is(e, DeadlineExceeded));
    EXPECT_EQ(reports_.size(), n);
  }

  // A change that certainly shows: the report it causes must be the next
  // one, so any report from what came before would be caught here.
  void expectOnlySentinelAfter(const Snapshot& current) {
    expectQuiet();
    size_t n = reports_.size();
    ns_->Ip({"addr", "add", "203.0.113.77/32", "dev", "d1"});
    waitReports(n + 1);
    ASSERT_EQ(reports_.size(), n + 1);
    EXPECT_EQ(reports_[n].before, current);
    EXPECT_EQ(reports_[n].after, withAddr(current, "203.0.113.77"));
  }

  struct Report {
    Snapshot before, after;
  };
  Loop loop_;
  std::unique_ptr<Netns> ns_;
  std::unique_ptr<Watcher> watcher_;
  std::vector<Report> reports_;
};

TEST_F(WatchLab, ReportsEachChangeOnceAndNothingForTheRunsOwnRoutes) {
  struct Case {
    const char* name;
    std::string batch;
    std::optional<Snapshot> want;  // nullopt: no report
  };
  Snapshot base = baseSnapshot();
  Snapshot removed = base;
  std::erase(removed.addresses, A("198.51.100.10"));
  Snapshot newGateway = base;
  newGateway.gateway4 = Gateway{A("192.0.2.254"), "d0"};
  Snapshot betterUplink = base;
  betterUplink.gateway4 = Gateway{A("198.51.100.1"), "d1"};
  Snapshot d0Down;
  d0Down.addresses = {A("198.51.100.10")};
  d0Down.gateway4 = Gateway{A("198.51.100.1"), "d1"};
  const std::vector<Case> cases = {
      {"address added", "addr add 192.0.2.11/24 dev d0\n", withAddr(base, "192.0.2.11")},
      {"address removed", "addr del 198.51.100.10/24 dev d1\n", removed},
      {"default gateway changed", "route replace default via 192.0.2.254 dev d0 metric 100\n", newGateway},
      {"a default route with a lower metric", "route add default via 198.51.100.1 dev d1 metric 50\n",
       betterUplink},
      {"interface down", "link set d0 down\n", d0Down},
      {"the run's routes: split default into the tunnel, pins, unreachable 2000::/3",
       "route add 0.0.0.0/1 dev wuxtun0\n"
       "route add 128.0.0.0/1 dev wuxtun0\n"
       "route add 0.0.0.0/1 via 198.51.100.1 dev d1 metric 300\n"
       "route add 203.0.113.7/32 via 192.0.2.1 dev d0\n"
       "route add 203.0.113.8/32 via 198.51.100.1 dev d1\n"
       "route add unreachable 2000::/3\n",
       std::nullopt},
      {"changes on the ignored tunnel",
       "addr add 10.72.0.9/32 dev wuxtun0\n"
       "route add default dev wuxtun0 metric 1\n"
       "link set wuxtun0 down\n",
       std::nullopt},
      {"link-local and loopback addresses", "addr add 169.254.9.9/16 dev d1\naddr add 127.0.0.2/8 dev lo\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    start({.ignore = {"wuxtun0"}, .settle = kSettle});
    ASSERT_EQ(watcher_->Current(), base);
    ns_->Batch(c.batch);
    Snapshot now = base;
    if (c.want) {
      waitReports(1);
      EXPECT_EQ(reports_[0].before, base);
      EXPECT_EQ(reports_[0].after, *c.want);
      EXPECT_EQ(watcher_->Current(), *c.want);
      now = *c.want;
    }
    expectOnlySentinelAfter(now);
    watcher_.reset();
  }
}

// The changes come one `ip` at a time while the loop runs, as a network
// manager's would, so the watcher sees them as separate events.
TEST_F(WatchLab, ABurstOfTwentyChangesIsOneReport) {
  start({.ignore = {"wuxtun0"}});
  Snapshot want = baseSnapshot();
  for (int i = 100; i < 120; ++i) want = withAddr(want, ("192.0.2." + std::to_string(i)).c_str());
  test::TempDir dir;
  std::string script = "for i in $(seq 100 119); do ip -n " + ns_->name() +
                       " addr add 192.0.2.$i/24 dev d0 || exit 1; done";
  test::Proc burst({"sh", "-c", script}, {}, dir.file("log"));
  waitReports(1);
  EXPECT_EQ(burst.Wait(30s), 0) << burst.Output();
  EXPECT_EQ(reports_[0].before, baseSnapshot());
  EXPECT_EQ(reports_[0].after, want);
  expectOnlySentinelAfter(want);
}

TEST_F(WatchLab, InterfacesIgnoredLaterDropOutWithoutAReport) {
  start({.settle = kSettle});
  EXPECT_EQ(watcher_->Current(), withAddr(baseSnapshot(), "10.72.0.2"));
  watcher_->Ignore("wuxtun0");
  EXPECT_EQ(watcher_->Current(), baseSnapshot());
  ns_->Ip({"addr", "add", "10.72.0.9/32", "dev", "wuxtun0"});
  expectOnlySentinelAfter(baseSnapshot());
}

TEST_F(WatchLab, ReadsTheSnapshotOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> ignore;
    Snapshot want;
  };
  Snapshot noD0;
  noD0.addresses = {A("10.72.0.2"), A("198.51.100.10")};
  std::sort(noD0.addresses.begin(), noD0.addresses.end());
  noD0.gateway4 = Gateway{A("198.51.100.1"), "d1"};
  const std::vector<Case> cases = {
      {"tunnel ignored", {"wuxtun0"}, baseSnapshot()},
      {"nothing ignored", {}, withAddr(baseSnapshot(), "10.72.0.2")},
      {"the wired link ignored", {"d0"}, noD0},
  };
  Netns::Inside in(ns_->name());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Read({.ignore = c.ignore});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, c.want);
  }
}

}  // namespace
}  // namespace wux::netwatch
