// Punch datagrams and the punch itself as a state machine (Punch, declared
// in nat.hpp, runs it on the loop).
//
// Version 1, 14 bytes: "WUXP", 1, kind (1 probe, 2 answer), 8-byte nonce.
// Version 2, 30 bytes: "WUXP", 2, kind, nonce, then a 16-byte MAC: the
// first 16 bytes of HMAC-SHA-256(probe key, "WUXP" 2 kind nonce role),
// where role is the sender's ('P' provider, 'C' client), so a probe
// reflected back at its sender does not verify. The codec functions are
// pure apart from the random source.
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
using probeMAC = std::array<uint8_t, 16>;
using ProbeKey = std::array<uint8_t, 32>;

inline constexpr uint8_t kProbeKind = 1;
inline constexpr uint8_t kAnswerKind = 2;
inline constexpr size_t kProbeSize = 14;
inline constexpr size_t kProbeSizeV2 = 30;
inline constexpr auto kPunchPass = std::chrono::milliseconds(200);
inline constexpr auto kPunchLinger = std::chrono::milliseconds(300);
inline constexpr auto kPunchDefaultTimeout = std::chrono::seconds(10);
// With authentication: the most peer addresses probed at once, and the most
// distinct probe senders counted for the failure message.
inline constexpr size_t kMaxPunchTargets = 32;
inline constexpr size_t kMaxProbeSenders = 256;

Result<probeNonce> newProbeNonce();
std::array<uint8_t, kProbeSize> encodeProbe(uint8_t kind, const probeNonce& nonce);

struct decodedProbe {
  uint8_t kind = 0;
  probeNonce nonce{};
};
// Version 1 only.
std::optional<decodedProbe> decodeProbe(Bytes datagram);

// The MAC of a version 2 datagram.
probeMAC probeMACOf(const ProbeKey& key, uint8_t kind, const probeNonce& nonce, ProbeRole sender);
std::array<uint8_t, kProbeSizeV2> encodeProbeV2(uint8_t kind, const probeNonce& nonce, const ProbeKey& key,
                                                 ProbeRole sender);
struct decodedProbeV2 {
  uint8_t kind = 0;
  probeNonce nonce{};
  probeMAC mac{};
};
// The form of a version 2 datagram, without checking its MAC.
std::optional<decodedProbeV2> decodeProbeV2(Bytes datagram);
// True when the MAC is the one `sender` makes with key (constant time).
bool verifyProbeV2(const decodedProbeV2& p, const ProbeKey& key, ProbeRole sender);
// Any version: the datagram begins with "WUXP".
bool isPunchDatagram(Bytes datagram);

// The peer addresses worth probing, in candidate order, without repeats.
std::vector<AddrPort> usableTargets(const std::vector<Candidate>& cands);

// One punch: probes every target in passes of 200 ms, answers the peer's
// probes, learns peer-reflexive addresses from them, and is done 300 ms
// after the first answer to its own nonce (answering and probing on
// meanwhile). Without auth it speaks version 1 and answers every address
// that ever probed it again in each pass; with auth, see Punch.
//
// Fed by its owner with the time and received datagrams; sends through the
// function it was given. Not thread-safe. Wipes its copy of the key.
class Puncher {
 public:
  using SendFunc = std::function<void(Bytes data, const AddrPort& to)>;

  Puncher(std::vector<AddrPort> targets, probeNonce own, SendFunc send,
          const std::optional<ProbeAuth>& auth = std::nullopt);
  ~Puncher();
  Puncher(const Puncher&) = delete;
  Puncher& operator=(const Puncher&) = delete;

  // The first send pass.
  void Start(TimePoint now);
  // Send passes when due; the end of the linger.
  void Advance(TimePoint now);
  // True when the datagram is a punch datagram (of any version).
  bool Receive(const AddrPort& from, Bytes data, TimePoint now);
  std::optional<TimePoint> NextWake() const;

  bool Done() const { return done_; }
  const std::optional<AddrPort>& Confirmed() const { return confirmed_; }
  // Targets, learned ones included.
  size_t Targets() const { return targets_.size(); }
  // Distinct peer addresses that sent a (verified) probe.
  size_t ProbedBy() const { return auth_ ? probedBy_.size() : answers_.size(); }
  // This side's own probe, as sent in every pass.
  Bytes OwnProbe() const { return ownProbe_; }

 private:
  void sendPass();
  void onProbe(const AddrPort& from, const probeNonce& nonce);
  void onAnswer(const AddrPort& from, const probeNonce& nonce, TimePoint now);
  void answer(const AddrPort& to, const probeNonce& nonce);
  ProbeRole peerRole() const;

  std::vector<AddrPort> targets_;
  std::set<AddrPort> known_;
  probeNonce own_;
  std::vector<uint8_t> ownProbe_;
  SendFunc send_;
  std::optional<ProbeAuth> auth_;
  std::map<AddrPort, probeNonce> answers_;  // version 1: answered in every pass
  std::set<AddrPort> probedBy_;             // version 2
  std::optional<AddrPort> confirmed_;
  TimePoint nextPass_{};
  std::optional<TimePoint> lingerEnd_;
  bool done_ = false;
};

}  // namespace wux::nat
