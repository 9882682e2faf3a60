#include "rendezvous/proof.hpp"

#include <gtest/gtest.h>

#include "sides.hpp"

namespace wux::rendezvous {
namespace {

using namespace test;

TEST(Proof, TheMACBindsKeyTokenRoleAndEveryField) {
  const RecordKey key = recordKey(7);
  const Endpoint rec = signedRec(side(1, "192.0.2.1:4000", "p"), 42, Role::Provider, key);
  EXPECT_EQ(rec.MAC.size(), kMACLen);
  EXPECT_TRUE(verifyRecordMAC(key, kAuthToken, Role::Provider, rec));
  EXPECT_FALSE(verifyRecordMAC(recordKey(8), kAuthToken, Role::Provider, rec));
  EXPECT_FALSE(verifyRecordMAC(key, kAuthToken + "x", Role::Provider, rec));
  EXPECT_FALSE(verifyRecordMAC(key, kAuthToken, Role::Client, rec));
  Endpoint x = rec;
  x.Candidates.push_back("203.0.113.9:1");
  EXPECT_FALSE(verifyRecordMAC(key, kAuthToken, Role::Provider, x));
  x = rec;
  x.Relay = {"203.0.113.9:3478"};
  EXPECT_FALSE(verifyRecordMAC(key, kAuthToken, Role::Provider, x));
  x = rec;
  x.Version = 43;
  EXPECT_FALSE(verifyRecordMAC(key, kAuthToken, Role::Provider, x));
  x = rec;
  x.MAC[5] = x.MAC[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verifyRecordMAC(key, kAuthToken, Role::Provider, x));
  x.MAC = rec.MAC.substr(1);
  EXPECT_FALSE(verifyRecordMAC(key, kAuthToken, Role::Provider, x));
}

TEST(Proof, JudgeRecordTable) {
  const RecordKey key = recordKey(7);
  const Endpoint self = side(2, "192.0.2.2:4000", "me");
  const Endpoint provider = side(1, "198.51.100.7:5000", "朋友");
  const Endpoint stranger = side(3, "203.0.113.66:6666", "朋友");
  const Endpoint good = signedRec(provider, 100, Role::Provider, key);

  auto with = [](Endpoint e, auto f) {
    f(e);
    return e;
  };
  struct Case {
    const char* what;
    Endpoint rec;
    std::string pubKey, peerID;  // expectations
    int64_t after;
    recordVerdict want;
  } cases[] = {
      {"good", good, "", "", 0, recordVerdict::Use},
      {"good, invite key", good, provider.PubKey, "", 0, recordVerdict::Use},
      {"good, known peer, newer", good, "", provider.PeerID, 99, recordVerdict::Use},
      {"own record", signedRec(self, 100, Role::Client, key), "", "", 0, recordVerdict::Ignore},
      {"signed as the other role", signedRec(provider, 100, Role::Client, key), "", "", 0, recordVerdict::Ignore},
      {"other pairing's key", signedRec(provider, 100, Role::Provider, recordKey(9)), "", "", 0, recordVerdict::Ignore},
      {"other token", signedRec(provider, 100, Role::Provider, key, kAuthToken + "2"), "", "", 0,
       recordVerdict::Ignore},
      {"candidate swapped after signing", with(good, [](Endpoint& e) { e.Candidates = {"203.0.113.66:6666"}; }), "",
       "", 0, recordVerdict::Ignore},
      {"stranger's key, invite expects the provider's", signedRec(stranger, 100, Role::Provider, key),
       provider.PubKey, "", 0, recordVerdict::Ignore},
      {"peer id of the provider, key of a stranger",
       signedRec(with(stranger, [&](Endpoint& e) { e.PeerID = provider.PeerID; }), 100, Role::Provider, key), "", "", 0,
       recordVerdict::Ignore},
      {"not the peer used before", signedRec(stranger, 200, Role::Provider, key), "", provider.PeerID, 100,
       recordVerdict::Ignore},
      {"replayed version", good, "", provider.PeerID, 100, recordVerdict::Ignore},
      {"older version", good, "", provider.PeerID, 101, recordVerdict::Ignore},
      {"mac without version", signedRec(provider, 0, Role::Provider, key), "", "", 0, recordVerdict::Ignore},
      {"no usable candidate", signedRec(with(provider, [](Endpoint& e) { e.Candidates = {"0.0.0.0:1"}; }), 100,
                                      Role::Provider, key),
       "", "", 0, recordVerdict::Ignore},
      {"no mac at all", provider, "", "", 0, recordVerdict::Unproven},
      {"no mac, invite key", provider, provider.PubKey, "", 0, recordVerdict::Unproven},
      {"no mac, a stranger's key", stranger, provider.PubKey, "", 0, recordVerdict::Ignore},
      {"no mac, after a proven record", provider, "", provider.PeerID, 100, recordVerdict::Ignore},
      {"no mac, peer id not the key's", with(provider, [&](Endpoint& e) { e.PeerID = stranger.PeerID; }), "", "", 0,
       recordVerdict::Ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peerExpectation x;
    x.token = kAuthToken;
    x.self = self.PeerID;
    x.peerRole = Role::Provider;
    x.key = &key;
    x.pubKey = c.pubKey;
    x.peerID = c.peerID;
    x.after = c.after;
    Endpoint clean;
    EXPECT_EQ(judgeRecord(x, c.rec, &clean), c.want);
    if (c.want == recordVerdict::Use) {
      EXPECT_EQ(clean, *sanitizePeer(c.rec));
    }
  }
}

}  // namespace
}  // namespace wux::rendezvous
