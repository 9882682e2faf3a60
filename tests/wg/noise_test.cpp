// The handshake with fixed inputs (kat.hpp), and what must make it fail.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness.hpp"
#include "kat.hpp"
#include "wg/noise.hpp"

namespace wux::wg {
namespace {

// Plays both ends of the handshake in one process, handing each side's output straight to the
// other. The initiator creates an initiation, the responder consumes it and creates a response,
// the initiator consumes that, and DeriveSession then turns each side's HandshakeState into keys.
// Those states carry the handshake between calls, ist for the initiator and got->st for the
// responder, so the calls must run in that order. MACs go on separately, into the marshalled
// bytes, through a CookieJar.
std::string hexOf(Bytes b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(Crypto, Blake2sMatchesTheRfcVector) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(hexOf(Hash({Bytes(abc, 3)})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Crypto, Tai64nCountsFromTwoToTheSixtySecondAndHidesFineTime) {
  using namespace std::chrono;
  EXPECT_EQ(hexOf(Tai64n(SysTime{})), "400000000000000000000000");
  const SysTime t = SysTime(seconds(1704067200)) + nanoseconds(123456789);
  // 1704067200 is 0x65920080, added to 2^62. 123456789 ns is 0x075bcd15, of which only the top
  // byte survives: times within the same 2^24 ns (about 17 ms) give equal stamps.
  EXPECT_EQ(hexOf(Tai64n(t)), "4000000065920080" "07000000");
}

TEST(Crypto, KdfOutputsAreDistinctAndRepeatable) {
  SymKey a1, a2, a3, b1;
  const uint8_t key[32] = {1}, in[3] = {4, 5, 6};
  Kdf(Bytes(key, 32), Bytes(in, 3), {&a1, &a2, &a3});
  // Asking for fewer outputs must not change the first one.
  Kdf(Bytes(key, 32), Bytes(in, 3), {&b1});
  EXPECT_EQ(a1.b, b1.b);
  EXPECT_NE(a1.b, a2.b);
  EXPECT_NE(a2.b, a3.b);
}

// Members initialise in declaration order: the two Locals must stay above the Remotes built from
// them.
struct Kat {
  Local initiator = Local::From(kat::Priv(kat::kInitiatorStatic));
  Local responder = Local::From(kat::Priv(kat::kResponderStatic));
  Remote responderSeen = Remote::From(initiator, responder.pub, {});
  Remote initiatorSeen = Remote::From(responder, initiator.pub, {});
  Timestamp ts = Tai64n(SysTime(std::chrono::seconds(kat::kUnixTime)));
  TimePoint now{};
  // Returns a pointer into this object, so the Kat must outlive what ConsumeInitiation hands back.
  const Remote* find(const PublicKey& k) const { return k == initiator.pub ? &initiatorSeen : nullptr; }
};

TEST(Noise, KnownAnswers) {
  // Priv copies as many bytes as the hex yields, so each key must be 64 digits, 32 bytes, before a
  // Kat is built from it.
  for (const std::string* h : {&kat::kInitiatorStatic, &kat::kResponderStatic, &kat::kInitiatorEphemeral,
                               &kat::kResponderEphemeral})
    ASSERT_EQ(h->size(), 64u);
  Kat k;
  HandshakeState ist;
  auto init = CreateInitiation(k.initiator, k.responderSeen, kat::Priv(kat::kInitiatorEphemeral), k.ts,
                               kat::kInitiatorIndex, ist);
  ASSERT_TRUE(init);
  InitiationBytes ib = Marshal(*init);
  CookieJar ijar;
  // The jar is new and holds no cookie, which is why mac2 stays zero in the expected bytes.
  ijar.AddMacs(ib, kInitiationMac1, k.responderSeen, k.now);
  EXPECT_EQ(hexOf(ib), kat::kInitiation);

  auto got = ConsumeInitiation(k.responder, *ParseInitiation(ib), [&](const PublicKey& p) { return k.find(p); });
  ASSERT_TRUE(got);
  // Compares addresses: the result must point at the very Remote the lookup returned.
  EXPECT_EQ(got->remote, &k.initiatorSeen);
  EXPECT_EQ(got->timestamp, k.ts);
  auto resp = CreateResponse(k.initiatorSeen, kat::Priv(kat::kResponderEphemeral), kat::kResponderIndex, got->st);
  ASSERT_TRUE(resp);
  ResponseBytes rb = Marshal(*resp);
  CookieJar rjar;
  rjar.AddMacs(rb, kResponseMac1, k.initiatorSeen, k.now);
  EXPECT_EQ(hexOf(rb), kat::kResponse);

  ASSERT_TRUE(ConsumeResponse(k.initiator, k.responderSeen, *ParseResponse(rb), ist));
  // The flag is true for the initiator. It decides which key is for sending, so the two sides come
  // out crossed.
  const SessionKeys ik = DeriveSession(ist, true), rk = DeriveSession(got->st, false);
  EXPECT_EQ(hexOf(ik.send), kat::kInitiatorSend);
  EXPECT_EQ(hexOf(ik.recv), kat::kInitiatorRecv);
  EXPECT_EQ(ik.send.b, rk.recv.b);
  EXPECT_EQ(ik.recv.b, rk.send.b);
  EXPECT_EQ(ist.remoteIndex, kat::kResponderIndex);
  EXPECT_EQ(got->st.remoteIndex, kat::kInitiatorIndex);
}

TEST(Noise, AnyChangedByteOfTheInitiationFailsIt) {
  Kat k;
  HandshakeState ist;
  auto init = *CreateInitiation(k.initiator, k.responderSeen, kat::Priv(kat::kInitiatorEphemeral), k.ts, 1, ist);
  const InitiationBytes good = Marshal(init);
  // Every byte from the ephemeral key to the end of the encrypted timestamp.
  for (size_t i = 8; i < kInitiationMac1; ++i) {
    // A fresh copy each round keeps it to one flipped bit. No MACs were added, so the refusal has
    // to come from the handshake's own decryption. Bytes 0 to 7, the type and sender index, are
    // left alone.
    InitiationBytes b = good;
    b[i] ^= 0x20;
    EXPECT_FALSE(ConsumeInitiation(k.responder, *ParseInitiation(b), [&](const PublicKey& p) { return k.find(p); }))
        << "byte " << i;
  }
  // A stranger's key, and a low-order ephemeral key.
  EXPECT_FALSE(ConsumeInitiation(k.responder, init, [](const PublicKey&) { return nullptr; }));
  Initiation zero = init;
  zero.ephemeral = {};
  // The lookup knows this peer, so the ephemeral key alone must cause the refusal.
  EXPECT_FALSE(ConsumeInitiation(k.responder, zero, [&](const PublicKey& p) { return k.find(p); }));
}

TEST(Noise, BadResponseLeavesTheHandshakeUsable) {
  Kat k;
  HandshakeState ist;
  auto init = *CreateInitiation(k.initiator, k.responderSeen, kat::Priv(kat::kInitiatorEphemeral), k.ts, 1, ist);
  auto got = *ConsumeInitiation(k.responder, init, [&](const PublicKey& p) { return k.find(p); });
  const Response resp = *CreateResponse(k.initiatorSeen, kat::Priv(kat::kResponderEphemeral), 2, got.st);
  Response bad = resp;
  bad.encNothing[3] ^= 1;
  EXPECT_FALSE(ConsumeResponse(k.initiator, k.responderSeen, bad, ist));
  // Uses the same ist as the refused call: a failed ConsumeResponse must not leave partly mixed
  // keys in it, or a single corrupt packet would end the handshake.
  ASSERT_TRUE(ConsumeResponse(k.initiator, k.responderSeen, resp, ist));
  EXPECT_EQ(DeriveSession(ist, true).send.b, DeriveSession(got.st, false).recv.b);
}

TEST(Noise, PresharedKeysMustMatch) {
  Kat k;
  SymKey psk;
  psk.b.fill(7);
  const Remote respWithPsk = Remote::From(k.initiator, k.responder.pub, psk);
  const Remote initWithOther = Remote::From(k.responder, k.initiator.pub, {});
  HandshakeState ist;
  auto init = *CreateInitiation(k.initiator, respWithPsk, kat::Priv(kat::kInitiatorEphemeral), k.ts, 1, ist);
  // The initiation is accepted although the preshared keys differ, since the key is first mixed in
  // with the response. The mismatch therefore shows at the initiator.
  auto got = *ConsumeInitiation(k.responder, init, [&](const PublicKey&) { return &initWithOther; });
  const Response resp = *CreateResponse(initWithOther, kat::Priv(kat::kResponderEphemeral), 2, got.st);
  EXPECT_FALSE(ConsumeResponse(k.initiator, respWithPsk, resp, ist));
}

TEST(Cookie, ReplyIsAcceptedOnlyForTheLastMessageSent) {
  Kat k;
  TimePoint now{};
  CookieChecker checker(k.responder, test::SeededRandom(5));
  CookieJar jar;
  const AddrPort from(Addr::V4(192, 0, 2, 7), 5555);
  // MACs are computed over raw bytes, so a message with just its type set will do.
  InitiationBytes m{};
  m[0] = 1;
  jar.AddMacs(m, kInitiationMac1, k.responderSeen, now);
  EXPECT_TRUE(CheckMac1(m, kInitiationMac1, k.responder.mac1Key));
  EXPECT_FALSE(checker.CheckMac2(m, kInitiationMac1, from, now));
  const CookieReplyBytes reply = checker.MakeReply(m, kInitiationMac1, 9, from, now);
  // A second message since: the reply answers the first and is refused.
  InitiationBytes m2 = m;
  m2[5] = 1;
  CookieJar other;
  other.AddMacs(m, kInitiationMac1, k.responderSeen, now);
  // The jar remembers the mac1 of its latest message, now that of m2, while the reply was made for
  // m.
  other.AddMacs(m2, kInitiationMac1, k.responderSeen, now);
  EXPECT_FALSE(other.Consume(*ParseCookieReply(reply), k.responderSeen, now));
  ASSERT_TRUE(jar.Consume(*ParseCookieReply(reply), k.responderSeen, now));
  // Stamping again after Consume fills mac2 from the cookie just received.
  jar.AddMacs(m, kInitiationMac1, k.responderSeen, now);
  EXPECT_TRUE(checker.CheckMac2(m, kInitiationMac1, from, now));
  // Bound to the address: another port does not pass; nor an old cookie.
  EXPECT_FALSE(checker.CheckMac2(m, kInitiationMac1, AddrPort(from.addr(), 5556), now));
  // The limit is exclusive: at exactly kCookieRefreshTime the cookie has already expired.
  EXPECT_FALSE(checker.CheckMac2(m, kInitiationMac1, from, now + kCookieRefreshTime));
}

}  // namespace
}  // namespace wux::wg
