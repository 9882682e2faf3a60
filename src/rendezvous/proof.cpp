#include "rendezvous/proof.hpp"

#include <sodium.h>

#include "identity/identity.hpp"

namespace wux::rendezvous {

std::string_view roleText(Role r) { return r == Role::Provider ? kRoleProvider : kRoleClient; }

Role otherRole(Role r) { return r == Role::Provider ? Role::Client : Role::Provider; }

std::string recordMAC(const RecordKey& key, std::string_view token, Role role, const Endpoint& ep) {
  const auto mac = identity::HmacSha256(identity::Bytes(key), recordCanonical(token, roleText(role), ep));
  return identity::base64RawURL(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

bool verifyRecordMAC(const RecordKey& key, std::string_view token, Role role, const Endpoint& ep) {
  if (ep.MAC.size() != kMACLen) return false;
  const std::string want = recordMAC(key, token, role, ep);
  return sodium_memcmp(want.data(), ep.MAC.data(), kMACLen) == 0;
}

bool peerIDMatchesKey(std::string_view peerID, std::string_view pubKey) {
  auto k = identity::ParseKey(pubKey);
  return k && k->Fingerprint() == peerID;
}

namespace {

bool sameKey(std::string_view a, std::string_view b) {
  auto ka = identity::ParseKey(a);
  auto kb = identity::ParseKey(b);
  return ka && kb && *ka == *kb;
}

}  // namespace

recordVerdict judgeRecord(const peerExpectation& x, const Endpoint& rec, Endpoint* clean) {
  if (rec.PeerID.empty() || rec.PeerID == x.self) return recordVerdict::Ignore;
  if (!x.peerID.empty() && rec.PeerID != x.peerID) return recordVerdict::Ignore;
  if (!x.pubKey.empty() && !sameKey(rec.PubKey, x.pubKey)) return recordVerdict::Ignore;
  if (!peerIDMatchesKey(rec.PeerID, rec.PubKey)) return recordVerdict::Ignore;
  auto ok = sanitizePeer(rec);
  if (!ok) return recordVerdict::Ignore;
  if (rec.MAC.empty()) {
    // A publisher that cannot make a MAC at all; once a record has been
    // used, such a record is only ever a stranger's.
    return x.after == 0 && x.peerID.empty() ? recordVerdict::Unproven : recordVerdict::Ignore;
  }
  if (rec.Version <= x.after) return recordVerdict::Ignore;
  if (!x.key || !verifyRecordMAC(*x.key, x.token, x.peerRole, rec)) return recordVerdict::Ignore;
  if (clean) *clean = std::move(*ok);
  return recordVerdict::Use;
}

}  // namespace wux::rendezvous
