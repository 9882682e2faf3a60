// Punch datagrams and the punch itself as a state machine (Punch, declared
// in nat.hpp, runs it on the loop). A punch datagram is 14 bytes: "WUXP",
// version 1, kind (1 probe, 2 answer) and an 8-byte nonce. The codec
// functions are pure apart from the random source.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "nat/nat.hpp"

namespace wux::nat {

using probeNonce = std::array<uint8_t, 8>;

inline constexpr uint8_t kProbeKind = 1;
inline constexpr uint8_t kAnswerKind = 2;
inline constexpr size_t kProbeSize = 14;
inline constexpr auto kPunchPass = std::chrono::milliseconds(200);
inline constexpr auto kPunchLinger = std::chrono::milliseconds(300);
inline constexpr auto kPunchDefaultTimeout = std::chrono::seconds(10);

Result<probeNonce> newProbeNonce();
std::array<uint8_t, kProbeSize> encodeProbe(uint8_t kind, const probeNonce& nonce);

struct decodedProbe {
  uint8_t kind = 0;
  probeNonce nonce{};
};
std::optional<decodedProbe> decodeProbe(Bytes datagram);
// Any version: the datagram begins with "WUXP".
bool isPunchDatagram(Bytes datagram);

// The peer addresses worth probing, in candidate order, without repeats.
std::vector<AddrPort> usableTargets(const std::vector<Candidate>& cands);
// The first global IPv6 target.
std::optional<AddrPort> pickGlobalV6(const std::vector<AddrPort>& targets);

// One punch: probes every target in passes of 200 ms, answers the peer's
// probes, learns peer-reflexive addresses from them, and is done 300 ms
// after the first answer to its own nonce (answering and probing on
// meanwhile). Every address that ever probed it is answered again in each
// pass.
//
// Fed by its owner with the time and received datagrams; sends through the
// function it was given. Not thread-safe.
class Puncher {
 public:
  using SendFunc = std::function<void(Bytes data, const AddrPort& to)>;

  Puncher(std::vector<AddrPort> targets, probeNonce own, SendFunc send);
  Puncher(const Puncher&) = delete;
  Puncher& operator=(const Puncher&) = delete;

  // The first send pass.
  void Start(TimePoint now);
  // Send passes when due; the end of the linger.
  void Advance(TimePoint now);
  // True when the datagram is a punch datagram.
  bool Receive(const AddrPort& from, Bytes data, TimePoint now);
  std::optional<TimePoint> NextWake() const;

  bool Done() const { return done_; }
  const std::optional<AddrPort>& Confirmed() const { return confirmed_; }
  // Targets, learned ones included.
  size_t Targets() const { return targets_.size(); }
  // Distinct peer addresses that sent a probe.
  size_t ProbedBy() const { return answers_.size(); }
  // This side's own probe, as sent in every pass.
  Bytes OwnProbe() const { return ownProbe_; }

 private:
  void sendPass();
  void onProbe(const AddrPort& from, const probeNonce& nonce);
  void onAnswer(const AddrPort& from, const probeNonce& nonce, TimePoint now);

  std::vector<AddrPort> targets_;
  std::set<AddrPort> known_;
  probeNonce own_;
  std::vector<uint8_t> ownProbe_;
  SendFunc send_;
  std::map<AddrPort, probeNonce> answers_;  // answered in every pass
  std::optional<AddrPort> confirmed_;
  TimePoint nextPass_{};
  std::optional<TimePoint> lingerEnd_;
  bool done_ = false;
};

}  // namespace wux::nat
