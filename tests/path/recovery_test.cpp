#include "path/recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wux::path {
namespace {

using namespace std::chrono_literals;
using S = Recovery::Step;
using R = Recovery::Reason;

// One event of a script and what the machine must answer right after it.
enum class Ev { Dead, Relay, AddrChange, PeerSame, PeerMoved, GatherOk, GatherFail, PubOk, PubFail, PunchOk, PunchNone, Alive, Tick };
struct Line {
  Duration at;
  Ev ev;
  S want;
};

void feed(Recovery& r, TimePoint now, Ev ev) {
  switch (ev) {
    case Ev::Dead: r.Start(now, R::PathDead); break;
    case Ev::Relay: r.Start(now, R::RelayLost); break;
    case Ev::AddrChange: r.Start(now, R::AddressChange); break;
    case Ev::PeerSame: r.PeerRecord(now, false); break;
    case Ev::PeerMoved: r.PeerRecord(now, true); break;
    case Ev::GatherOk: r.Gathered(now, true); break;
    case Ev::GatherFail: r.Gathered(now, false); break;
    case Ev::PubOk: r.Published(now, true); break;
    case Ev::PubFail: r.Published(now, false); break;
    case Ev::PunchOk: r.PunchEnded(now, true); break;
    case Ev::PunchNone: r.PunchEnded(now, false); break;
    case Ev::Alive: r.Alive(now); break;
    case Ev::Tick: break;
  }
}

struct Script {
  std::string name;
  std::vector<Line> lines;
};

TEST(Recovery, Scripts) {
  const std::vector<Script> scripts = {
      {"dead path: gather, publish, punch, back",
       {{0s, Ev::Tick, S::Hold},
        {15s, Ev::Dead, S::Gather},
        {16s, Ev::GatherOk, S::Publish},
        {16s, Ev::PubOk, S::Punch},
        {18s, Ev::PunchOk, S::Hold}}},
      {"the peer's record with its old candidates changes nothing while connected",
       {{1s, Ev::PeerSame, S::Hold}, {2s, Ev::Alive, S::Hold}}},
      {"the peer moved: this side gathers and publishes too, then punches",
       {{1s, Ev::PeerMoved, S::Gather}, {1s, Ev::GatherOk, S::Publish}, {2s, Ev::PubOk, S::Punch},
        {3s, Ev::PunchOk, S::Hold}}},
      {"a local address change and a lost relay start it too",
       {{1s, Ev::AddrChange, S::Gather}, {2s, Ev::GatherOk, S::Publish}, {2s, Ev::PubOk, S::Punch},
        {3s, Ev::PunchOk, S::Hold}, {4s, Ev::Relay, S::Gather}}},
      {"a failed gather waits, then gathers again",
       {{0s, Ev::Dead, S::Gather}, {1s, Ev::GatherFail, S::Wait}, {2s, Ev::Tick, S::Wait}, {3s, Ev::Tick, S::Gather},
        {4s, Ev::GatherOk, S::Publish}}},
      {"a failed publish still punches; the next round publishes again",
       {{0s, Ev::Dead, S::Gather}, {1s, Ev::GatherOk, S::Publish}, {2s, Ev::PubFail, S::Punch},
        {20s, Ev::PunchNone, S::Gather}, {21s, Ev::GatherOk, S::Publish}}},
      {"a trigger while recovering restarts the gather, not the clock",
       {{0s, Ev::Dead, S::Gather}, {1s, Ev::GatherOk, S::Publish}, {1s, Ev::PubOk, S::Punch},
        {30s, Ev::AddrChange, S::Gather}, {59s, Ev::Tick, S::Gather}, {60s, Ev::Tick, S::Fail},
        {61s, Ev::PunchOk, S::Fail}, {62s, Ev::Dead, S::Fail}}},
      {"the old path answering again ends it",
       {{0s, Ev::Dead, S::Gather}, {1s, Ev::GatherOk, S::Publish}, {5s, Ev::Alive, S::Hold},
        {6s, Ev::GatherOk, S::Hold}}},
      {"nothing found within the limit fails",
       {{0s, Ev::Dead, S::Gather}, {1s, Ev::GatherOk, S::Publish}, {1s, Ev::PubOk, S::Punch},
        {21s, Ev::PunchNone, S::Gather}, {22s, Ev::GatherOk, S::Publish}, {22s, Ev::PubOk, S::Punch},
        {42s, Ev::PunchNone, S::Gather}, {43s, Ev::GatherFail, S::Wait}, {60s, Ev::Tick, S::Fail}}},
  };
  for (const Script& sc : scripts) {
    const TimePoint t0{};
    Recovery r;
    for (size_t i = 0; i < sc.lines.size(); ++i) {
      const Line& l = sc.lines[i];
      feed(r, t0 + l.at, l.ev);
      EXPECT_EQ(r.Next(t0 + l.at), l.want) << sc.name << ", line " << i;
    }
  }
}

TEST(Recovery, OnlyTheFirstTriggerBeginsAndKeepsItsReasonAndClock) {
  const TimePoint t0{};
  Recovery r;
  EXPECT_TRUE(r.Start(t0, R::PathDead));
  EXPECT_FALSE(r.Start(t0 + 10s, R::AddressChange));
  EXPECT_EQ(r.reason(), R::PathDead);
  EXPECT_EQ(r.deadline(), t0 + 60s);
  EXPECT_EQ(r.Wake(), t0 + 60s);
  r.Gathered(t0 + 11s, false);
  EXPECT_EQ(r.Wake(), t0 + 13s);
  r.Alive(t0 + 12s);
  EXPECT_EQ(r.Wake(), std::nullopt);
  // A later loss has a clock of its own.
  EXPECT_TRUE(r.Start(t0 + 100s, R::AddressChange));
  EXPECT_EQ(r.deadline(), t0 + 160s);
}

TEST(Recovery, NewerPeerRecordsWhileRecoveringMakeTheRunningPunchStale) {
  const TimePoint t0{};
  Recovery r;
  r.PeerRecord(t0, false);
  EXPECT_EQ(r.PeerRecords(), 0u);  // connected: not counted
  r.Start(t0, R::PathDead);
  r.Gathered(t0 + 1s, true);
  r.Published(t0 + 1s, true);
  const uint64_t punchedWith = r.PeerRecords();
  r.PeerRecord(t0 + 2s, false);
  EXPECT_NE(r.PeerRecords(), punchedWith);
  EXPECT_EQ(r.Next(t0 + 2s), S::Punch);  // punch again, no new gather
}

}  // namespace
}  // namespace wux::path
