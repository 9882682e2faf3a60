/*
 * Runs both sides of the two-message handshake by evolving a running hash and a chaining key in
 * HandshakeState. CreateInitiation and ConsumeInitiation do the same mixes in the same order, as
 * do CreateResponse and ConsumeResponse, so both sides reach equal keys; moving a step on one side
 * alone breaks decryption on the other. These four work on a fresh state or a copy and give out a
 * result only when the DHs and decryptions succeed. DeriveSession then turns the final chaining
 * key into the two transport keys.
 */
#include "wg/noise.hpp"

#include <cstring>

namespace wux::wg {

namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

// strlen leaves out the terminating zero, which must not enter the hashes.
Bytes text(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }

// C = HASH(CONSTRUCTION), H = HASH(C || IDENTIFIER): the same for every
// handshake, computed once.
struct Initial {
  Digest ck{};
  Digest hash{};
  Initial() {
    ck = Hash({text(kConstruction)});
    hash = Hash({ck, text(kIdentifier)});
  }
};
const Initial& initial() {
  // A function-local static is built on first use, and once even when threads race to it.
  static const Initial i;
  return i;
}

// H = HASH(H || data)
void mixHash(SymKey& h, Bytes data) {
  const Digest d = Hash({h, data});
  std::memcpy(h.data(), d.data(), d.size());
}

// C = KDF1(C, input)
void mixKey(SymKey& ck, Bytes input) {
  SymKey next;
  Kdf(ck, input, {&next});
  ck = next;
}

// (C, k) = KDF2(C, DH(priv, pub)); false for a degenerate DH.
bool mixDh(SymKey& ck, const PrivateKey& priv, const PublicKey& pub, SymKey* key) {
  SymKey shared;
  if (!Dh(priv, pub, shared)) return false;
  SymKey next;
  if (key) {
    Kdf(ck, shared, {&next, key});
  } else {
    Kdf(ck, shared, {&next});
  }
  ck = next;
  return true;
}

// Both sides mix in the responder's static key: the initiator passes remote.pub, the responder
// local.pub.
void start(HandshakeState& st, const PublicKey& responderStatic) {
  const Initial& in = initial();
  std::memcpy(st.chainingKey.data(), in.ck.data(), kHashLen);
  std::memcpy(st.hash.data(), in.hash.data(), kHashLen);
  mixHash(st.hash, responderStatic);
}

// (C, τ, k) = KDF3(C, psk); H = HASH(H || τ)
void mixPsk(HandshakeState& st, const SymKey& psk, SymKey& key) {
  SymKey next, tau;
  Kdf(st.chainingKey, psk, {&next, &tau, &key});
  st.chainingKey = next;
  mixHash(st.hash, tau);
}

}  // namespace

Local Local::From(const PrivateKey& priv) {
  Local l;
  l.priv = priv;
  l.pub = PublicOf(priv);
  l.mac1Key = Hash({text(kLabelMac1), l.pub});
  l.cookieKey = Hash({text(kLabelCookie), l.pub});
  return l;
}

Remote Remote::From(const Local& local, const PublicKey& pub, const SymKey& psk) {
  Remote r;
  r.pub = pub;
  r.psk = psk;
  // A failed DH is recorded, not reported; CreateInitiation and ConsumeInitiation refuse such a
  // peer later.
  r.ssOK = Dh(local.priv, pub, r.ss);
  r.mac1Key = Hash({text(kLabelMac1), pub});
  r.cookieKey = Hash({text(kLabelCookie), pub});
  return r;
}

void HandshakeState::Clear() {
  hash.Clear();
  chainingKey.Clear();
  ephemeral.Clear();
  remoteEphemeral = {};
  localIndex = remoteIndex = 0;
}

std::optional<Initiation> CreateInitiation(const Local& local, const Remote& remote, const PrivateKey& ephemeral,
                                           const Timestamp& ts, uint32_t sender, HandshakeState& st) {
  if (!remote.ssOK) return std::nullopt;
  HandshakeState s;
  start(s, remote.pub);
  s.ephemeral = ephemeral;
  s.localIndex = sender;
  Initiation m;
  m.sender = sender;
  m.ephemeral = PublicOf(ephemeral);
  mixKey(s.chainingKey, m.ephemeral);
  mixHash(s.hash, m.ephemeral);
  SymKey key;
  if (!mixDh(s.chainingKey, ephemeral, remote.pub, &key)) return std::nullopt;
  // The hash so far is the associated data, so the ciphertext is mixed in only after sealing. Both
  // seals use nonce 0, and the Kdf between them replaces key, so no pair repeats within the
  // message.
  Seal(key, 0, local.pub, s.hash, m.encStatic.data());
  mixHash(s.hash, m.encStatic);
  // ss is precomputed: (C, k) = KDF2(C, DH(S_i, S_r)).
  SymKey next;
  Kdf(s.chainingKey, remote.ss, {&next, &key});
  s.chainingKey = next;
  Seal(key, 0, ts, s.hash, m.encTimestamp.data());
  mixHash(s.hash, m.encTimestamp);
  st = s;
  return m;
}

std::optional<ConsumedInitiation> ConsumeInitiation(const Local& local, const Initiation& m,
                                                    const std::function<const Remote*(const PublicKey&)>& find) {
  ConsumedInitiation out;
  HandshakeState& s = out.st;
  start(s, local.pub);
  mixKey(s.chainingKey, m.ephemeral);
  mixHash(s.hash, m.ephemeral);
  SymKey key;
  if (!mixDh(s.chainingKey, local.priv, m.ephemeral, &key)) return std::nullopt;
  PublicKey initiatorStatic{};
  if (!Open(key, 0, m.encStatic, s.hash, initiatorStatic.data())) return std::nullopt;
  mixHash(s.hash, m.encStatic);
  // So far the sender has only named a static public key, not shown that it holds the private one;
  // that follows when the timestamp opens under a key made with ss. find should therefore only
  // look the peer up, and the Remote it returns must outlive the use of out.remote.
  const Remote* r = find(initiatorStatic);
  if (!r || !r->ssOK) return std::nullopt;
  SymKey next;
  Kdf(s.chainingKey, r->ss, {&next, &key});
  s.chainingKey = next;
  if (!Open(key, 0, m.encTimestamp, s.hash, out.timestamp.data())) return std::nullopt;
  mixHash(s.hash, m.encTimestamp);
  s.remoteEphemeral = m.ephemeral;
  s.remoteIndex = m.sender;
  out.remote = r;
  return out;
}

std::optional<Response> CreateResponse(const Remote& remote, const PrivateKey& ephemeral, uint32_t sender,
                                       HandshakeState& st) {
  // Working on a copy leaves the caller's state as ConsumeInitiation made it when a DH fails.
  HandshakeState s = st;
  s.ephemeral = ephemeral;
  s.localIndex = sender;
  Response m;
  m.sender = sender;
  m.receiver = s.remoteIndex;
  m.ephemeral = PublicOf(ephemeral);
  mixKey(s.chainingKey, m.ephemeral);
  mixHash(s.hash, m.ephemeral);
  // These two DHs only advance the chaining key; the sealing key comes from mixPsk below.
  if (!mixDh(s.chainingKey, ephemeral, s.remoteEphemeral, nullptr)) return std::nullopt;
  if (!mixDh(s.chainingKey, ephemeral, remote.pub, nullptr)) return std::nullopt;
  SymKey key;
  mixPsk(s, remote.psk, key);
  // Sealing nothing yields just a tag, which shows the initiator that the responder derived the
  // same key.
  Seal(key, 0, {}, s.hash, m.encNothing.data());
  mixHash(s.hash, m.encNothing);
  st = s;
  return m;
}

bool ConsumeResponse(const Local& local, const Remote& remote, const Response& m, HandshakeState& st) {
  HandshakeState s = st;
  mixKey(s.chainingKey, m.ephemeral);
  mixHash(s.hash, m.ephemeral);
  if (!mixDh(s.chainingKey, s.ephemeral, m.ephemeral, nullptr)) return false;
  if (!mixDh(s.chainingKey, local.priv, m.ephemeral, nullptr)) return false;
  SymKey key;
  mixPsk(s, remote.psk, key);
  // The plaintext is empty; the array only gives Open somewhere to point.
  uint8_t none[1];
  if (!Open(key, 0, m.encNothing, s.hash, none)) return false;
  mixHash(s.hash, m.encNothing);
  s.remoteEphemeral = m.ephemeral;
  s.remoteIndex = m.sender;
  st = s;
  return true;
}

SessionKeys DeriveSession(const HandshakeState& st, bool initiator) {
  SymKey t1, t2;
  // The first output is the key for initiator to responder, so one side's send is the other's
  // recv.
  Kdf(st.chainingKey, {}, {&t1, &t2});
  SessionKeys k;
  k.send = initiator ? t1 : t2;
  k.recv = initiator ? t2 : t1;
  return k;
}

}  // namespace wux::wg
