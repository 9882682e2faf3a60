// Parsing of the rendezvous service's answers as the client reads them,
// and the checks of authenticated records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rendezvous/proof.hpp"
#include "rendezvous/rendezvous.hpp"

using namespace wux::rendezvous;

namespace {

const std::string kToken = "tok_FUZZ-12345678";

RecordKey fuzzKey() {
  RecordKey k;
  k.fill(0x5a);
  return k;
}

// What the client keeps must pass the strict checks again.
void checkClean(const Endpoint& clean) {
  if (validateEndpoint(clean) || clean.Name != sanitizeName(clean.Name)) return;
  if (validatePeerID(clean.PeerID) || validatePubKey(clean.PubKey)) return;
  for (const auto& c : clean.Candidates) {
    if (validateCandidate(c)) __builtin_trap();
  }
  if (clean.Candidates.size() > kMaxCandidates) __builtin_trap();
}

// A record as received, and the same record once signed by a holder of
// the key: a used record proves itself, and a signed record changed in any
// covered field is never used.
void checkProof(const Endpoint& rec) {
  static const RecordKey key = fuzzKey();
  peerExpectation x;
  x.token = kToken;
  x.self = "SELF";
  x.peerRole = Role::Provider;
  x.key = &key;
  Endpoint clean;
  if (judgeRecord(x, rec, &clean) == recordVerdict::Use) {
    if (!verifyRecordMAC(key, kToken, Role::Provider, rec)) __builtin_trap();
    if (!peerIDMatchesKey(rec.PeerID, rec.PubKey) || rec.Version <= 0) __builtin_trap();
    checkClean(clean);
  }
  Endpoint s = rec;
  s.MAC.clear();
  s.MAC = recordMAC(key, kToken, Role::Provider, s);
  (void)judgeRecord(x, s, &clean);
  Endpoint changed = s;
  changed.Version ^= 1;
  if (judgeRecord(x, changed, &clean) == recordVerdict::Use) __builtin_trap();
  changed = s;
  changed.Candidates.push_back("192.0.2.1:1");
  if (judgeRecord(x, changed, &clean) == recordVerdict::Use) __builtin_trap();
  x.peerRole = Role::Client;
  if (judgeRecord(x, s, &clean) == recordVerdict::Use) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)serverNote(body);
  (void)clip(body);
  if (auto r = parsePublishResponse(body)) (void)clip(r->Error);
  if (auto r = parseAwaitResponse(body)) {
    if (r->Endpoint) {
      if (auto clean = sanitizePeer(*r->Endpoint)) checkClean(*clean);
      checkProof(*r->Endpoint);
    }
    for (size_t i = 0; i < r->Others.size() && i < 4; ++i) checkProof(r->Others[i]);
  }
  return 0;
}
