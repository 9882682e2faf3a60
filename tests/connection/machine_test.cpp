// The connection machine scripted as tables of events, without sockets.
#include "connection/machine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wux::connection {
namespace {

using namespace std::chrono_literals;
using Step = Machine::Step;
using Ev = Machine::Event;
using Reason = path::Recovery::Reason;

// One line of a script: at `at` (from the start) do something, then the
// machine must want `step`, having emitted `events` meanwhile.
struct Line {
  Duration at;
  std::function<void(Machine&, TimePoint)> act;
  Step step;
  std::vector<Ev> events = {};
};

using Act = std::function<void(Machine&, TimePoint)>;
const Act nothing = [](Machine&, TimePoint) {};
const Act begin = [](Machine& m, TimePoint t) { m.Begin(t); };
Act gathered(bool ok) { return [ok](Machine& m, TimePoint t) { m.Gathered(t, ok); }; }
Act published(bool ok) { return [ok](Machine& m, TimePoint t) { m.Published(t, ok); }; }
Act peer(bool moved = false) { return [moved](Machine& m, TimePoint t) { m.PeerRecord(t, moved); }; }
const Act awaitFailed = [](Machine& m, TimePoint t) { m.AwaitFailed(t); };
Act punched(bool found) { return [found](Machine& m, TimePoint t) { m.PunchEnded(t, found); }; }
Act up(bool ok) { return [ok](Machine& m, TimePoint t) { m.BroughtUp(t, ok); }; }
Act handshake(bool done) { return [done](Machine& m, TimePoint t) { m.Handshake(t, done); }; }
const Act checkDue = [](Machine& m, TimePoint) { m.CheckDue(); };
Act hostDone(bool ok) { return [ok](Machine& m, TimePoint t) { m.HostConnected(t, ok); }; }
Act trigger(Reason r) { return [r](Machine& m, TimePoint t) { m.Trigger(t, r); }; }
const Act alive = [](Machine& m, TimePoint t) { m.Alive(t); };
const Act stop = [](Machine& m, TimePoint) { m.Stop(); };

// The meeting up to the connected state, as every script starts.
std::vector<Line> toConnected() {
  return {
      {0s, begin, Step::Gather},
      {1s, gathered(true), Step::Publish},
      {1s, published(true), Step::Await, {Ev::Published}},
      {3s, peer(), Step::Punch, {Ev::PeerReady}},
      {4s, punched(true), Step::BringUp, {Ev::Punched}},
      {5s, up(true), Step::CheckHandshake},
      {5s, handshake(false), Step::Wait},
      {5s, checkDue, Step::CheckHandshake},
      {5s, handshake(true), Step::Connect},
      {5s, hostDone(true), Step::Hold, {Ev::Connected}},
  };
}

std::vector<Line> operator+(std::vector<Line> a, const std::vector<Line>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  std::string name;
  std::vector<Line> script;
  Ending ending = Ending::None;
};

void run(const Case& c, Duration meetingLimit = 120s) {
  SCOPED_TRACE(c.name);
  const TimePoint t0{};
  Machine m(t0, meetingLimit);
  for (size_t i = 0; i < c.script.size(); ++i) {
    const Line& l = c.script[i];
    SCOPED_TRACE("line " + std::to_string(i));
    l.act(m, t0 + l.at);
    EXPECT_EQ(m.Next(t0 + l.at), l.step);
    EXPECT_EQ(m.TakeEvents(), l.events);
  }
  EXPECT_EQ(m.ending(), c.ending);
}

TEST(Machine, MeetingAndBringUpScripts) {
  const std::vector<Case> cases = {
      {"a pairing reaches the connected state", toConnected()},
      {"no candidate at all", {{0s, begin, Step::Gather}, {5s, gathered(false), Step::End}}, Ending::GatherFailed},
      {"the first publish fails",
       {{0s, begin, Step::Gather}, {1s, gathered(true), Step::Publish}, {9s, published(false), Step::End}},
       Ending::PublishFailed},
      {"the service fails for good while waiting",
       {{0s, begin, Step::Gather}, {1s, gathered(true), Step::Publish}, {1s, published(true), Step::Await, {Ev::Published}},
        {40s, awaitFailed, Step::End}},
       Ending::AwaitFailed},
      {"the reminder comes once after 25 s, the meeting ends at its limit",
       {{0s, begin, Step::Gather}, {1s, gathered(true), Step::Publish}, {1s, published(true), Step::Await, {Ev::Published}},
        {25s, nothing, Step::Await}, {26s, nothing, Step::Await, {Ev::Reminder}}, {60s, nothing, Step::Await},
        {120s, nothing, Step::End}},
       Ending::AwaitFailed},
      {"a record after the meeting's limit is too late",
       {{0s, begin, Step::Gather}, {1s, gathered(true), Step::Publish}, {1s, published(true), Step::Await, {Ev::Published}},
        {121s, peer(), Step::End}},
       Ending::AwaitFailed},
      {"the punch has 30 s",
       {{0s, begin, Step::Gather}, {1s, gathered(true), Step::Publish}, {1s, published(true), Step::Await, {Ev::Published}},
        {2s, peer(), Step::Punch, {Ev::PeerReady}}, {31s, nothing, Step::Punch}, {32s, nothing, Step::End}},
       Ending::PunchFailed},
      {"the punch ends without a path",
       {{0s, begin, Step::Gather}, {1s, gathered(true), Step::Publish}, {1s, published(true), Step::Await, {Ev::Published}},
        {2s, peer(), Step::Punch, {Ev::PeerReady}}, {4s, punched(false), Step::End}},
       Ending::PunchFailed},
      {"newer records during the punch change nothing of the machine",
       {{0s, begin, Step::Gather}, {1s, gathered(true), Step::Publish}, {1s, published(true), Step::Await, {Ev::Published}},
        {2s, peer(), Step::Punch, {Ev::PeerReady}}, {3s, peer(true), Step::Punch}, {4s, punched(true), Step::BringUp, {Ev::Punched}}}},
      {"the bring-up fails",
       {{0s, begin, Step::Gather}, {1s, gathered(true), Step::Publish}, {1s, published(true), Step::Await, {Ev::Published}},
        {2s, peer(), Step::Punch, {Ev::PeerReady}}, {3s, punched(true), Step::BringUp, {Ev::Punched}},
        {4s, up(false), Step::End}},
       Ending::BringUpFailed},
      {"no handshake within 10 s of the bring-up",
       {{0s, begin, Step::Gather}, {1s, gathered(true), Step::Publish}, {1s, published(true), Step::Await, {Ev::Published}},
        {2s, peer(), Step::Punch, {Ev::PeerReady}}, {3s, punched(true), Step::BringUp, {Ev::Punched}},
        {4s, up(true), Step::CheckHandshake}, {5s, handshake(false), Step::Wait}, {13s, checkDue, Step::CheckHandshake},
        {13s, handshake(false), Step::Wait}, {14s, nothing, Step::End}},
       Ending::NoHandshake},
      {"a stop during the meeting", {{0s, begin, Step::Gather}, {1s, stop, Step::End}}, Ending::Stopped},
  };
  for (const Case& c : cases) run(c);

  // The host failing after the handshake ends it without 已连接.
  auto s = toConnected();
  s.back() = {5s, hostDone(false), Step::End};
  run({"the host's last steps fail", s, Ending::HostFailed});
}

TEST(Machine, ConnectedAndRecoveringScripts) {
  const std::vector<Case> cases = {
      {"a dead path is recovered by a new punch",
       toConnected() + std::vector<Line>{
                           {100s, trigger(Reason::PathDead), Step::Gather, {Ev::Lost}},
                           {101s, gathered(true), Step::Publish},
                           {101s, published(true), Step::Punch},
                           {105s, punched(true), Step::Hold, {Ev::Recovered}},
                       }},
      {"the old path answering again ends the recovery",
       toConnected() + std::vector<Line>{
                           {100s, trigger(Reason::PathDead), Step::Gather, {Ev::Lost}},
                           {102s, alive, Step::Hold, {Ev::Recovered}},
                       }},
      {"a round without a path gathers again, and the limit ends the run",
       toConnected() + std::vector<Line>{
                           {100s, trigger(Reason::AddressChange), Step::Gather, {Ev::Lost}},
                           {101s, gathered(false), Step::Wait},
                           {103s, nothing, Step::Gather},
                           {104s, gathered(true), Step::Publish},
                           {104s, published(false), Step::Punch},
                           {124s, punched(false), Step::Gather},
                           {161s, nothing, Step::End},
                       },
       Ending::Lost},
      {"a peer that moved starts a recovery, one that did not changes nothing",
       toConnected() + std::vector<Line>{
                           {50s, peer(false), Step::Hold},
                           {60s, peer(true), Step::Gather, {Ev::Lost}},
                       }},
      {"a second trigger while recovering gathers again and keeps the clock",
       toConnected() + std::vector<Line>{
                           {100s, trigger(Reason::PathDead), Step::Gather, {Ev::Lost}},
                           {101s, gathered(true), Step::Publish},
                           {150s, trigger(Reason::RelayLost), Step::Gather},
                           {160s, nothing, Step::End},
                       },
       Ending::Lost},
      {"a stop while connected", toConnected() + std::vector<Line>{{70s, stop, Step::End}}, Ending::Stopped},
  };
  for (const Case& c : cases) run(c);
}

TEST(Machine, TriggersBeforeTheHostIsDoneAreIgnored) {
  auto s = toConnected();
  s.pop_back();  // the host's last steps are still to come
  s.push_back({5s, trigger(Reason::PathDead), Step::Connect});
  s.push_back({6s, hostDone(true), Step::Hold, {Ev::Connected}});
  run({"trigger before the host's steps", s});
}

TEST(Machine, WakesForTheReminderAndTheLimits) {
  const TimePoint t0{};
  Machine m(t0, 120s);
  EXPECT_EQ(m.Wake(), std::nullopt);  // idle
  m.Begin(t0);
  EXPECT_EQ(m.Wake(), t0 + 120s);
  m.Gathered(t0 + 1s, true);
  m.Published(t0 + 2s, true);
  EXPECT_EQ(m.Wake(), t0 + 27s);  // the reminder
  m.PeerRecord(t0 + 3s, false);
  EXPECT_EQ(m.Wake(), t0 + 33s);  // the punch limit
  m.PunchEnded(t0 + 4s, true);
  EXPECT_EQ(m.Wake(), std::nullopt);  // the bring-up is a system step
  m.BroughtUp(t0 + 5s, true);
  EXPECT_EQ(m.Wake(), t0 + 15s);  // the handshake limit
  EXPECT_TRUE(m.SystemStepDue());
}

}  // namespace
}  // namespace wux::connection
