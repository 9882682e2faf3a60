// Test sides with real key pairs: endpoints whose peer_id is the
// fingerprint of their key, and records signed for a pairing.
#pragma once

#include <string>

#include "identity/identity.hpp"
#include "rendezvous/proof.hpp"
#include "rendezvous/rendezvous.hpp"

namespace wux::rendezvous::test {

inline const std::string kAuthToken = "tok_AUTHxyz-12345678";

inline RecordKey recordKey(uint8_t fill) {
  RecordKey k;
  k.fill(fill);
  return k;
}

// An endpoint of a side whose private key is `seed` repeated.
inline Endpoint side(uint8_t seed, const std::string& cand, const std::string& name) {
  identity::Key priv;
  priv.b.fill(seed);
  identity::clamp(priv);
  const identity::Key pub = *identity::publicFromPrivate(priv);
  return {pub.Fingerprint(), pub.String(), {cand}, name};
}

// ep at version v with the MAC for role under key.
inline Endpoint signedRec(Endpoint ep, int64_t v, Role role, const RecordKey& key,
                        const std::string& token = kAuthToken) {
  ep.Version = v;
  ep.MAC.clear();
  ep.MAC = recordMAC(key, token, role, ep);
  return ep;
}

}  // namespace wux::rendezvous::test
