// Authenticated records: the MAC a publisher puts on its record and the
// checks a receiver runs before it uses the other side's record.
//
// The record key comes from the invite's secret, which the service never
// sees; so a record whose MAC verifies was made by a holder of the invite,
// for this token, in the stated role, with exactly these candidates and
// this version. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "rendezvous/rendezvous.hpp"

namespace wux::rendezvous {

using RecordKey = std::array<uint8_t, 32>;

// The side that publishes a record; its role is part of what the MAC covers.
enum class Role { Provider, Client };
std::string_view roleText(Role r);  // "provider" / "client"
Role otherRole(Role r);


// The "mac" member for ep: base64url (no padding) of
// HMAC-SHA256(key, recordCanonical(token, role, ep)).
std::string recordMAC(const RecordKey& key, std::string_view token, Role role, const Endpoint& ep);
// Whether ep.MAC is the MAC of ep for that role (compared in constant time).
bool verifyRecordMAC(const RecordKey& key, std::string_view token, Role role, const Endpoint& ep);

// Whether peerID is the fingerprint of pubKey (the key's text parses).
bool peerIDMatchesKey(std::string_view peerID, std::string_view pubKey);

// What a receiver expects of the other side's record.
struct peerExpectation {
  std::string_view token;
  std::string_view self;    // our own peer id: our record is never the answer
  Role peerRole = Role::Provider;
  const RecordKey* key = nullptr;
  std::string_view pubKey;  // non-empty: the record must carry this key (the invite's)
  std::string_view peerID;  // non-empty: only this peer (the one used before)
  int64_t after = 0;        // the record's version must be above this
};

enum class recordVerdict {
  Use,       // passes every check
  Ignore,    // not the other side's, not for us, stale or forged
  Unproven,  // the other side's by every other check, but without any MAC
};

// Judges one received record as it came (the MAC covers the raw record).
// Use: *clean holds the record after sanitizePeer.
recordVerdict judgeRecord(const peerExpectation& x, const Endpoint& rec, Endpoint* clean);

}  // namespace wux::rendezvous
