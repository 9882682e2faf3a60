// The handshake: Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s as WireGuard uses it
// (identifier "WireGuard v1 zx2c4 Jason@zx2c4.com"), and the transport keys
// it ends with. The initiator sends e, es, s, ss, {timestamp}; the responder
// answers e, ee, se, psk, {}.
//
// Values in, values out: the caller passes ephemeral keys, timestamps and
// indices, so a handshake is reproducible byte for byte (known-answer
// tests). MAC fields are left zero here (cookie.hpp fills and checks
// them). Pure; any thread.
#pragma once

#include <functional>
#include <optional>

#include "wg/crypto.hpp"
#include "wg/messages.hpp"

namespace wux::wg {

// This side's static key pair and the keys derived from its public key.
struct Local {
  PrivateKey priv;
  PublicKey pub{};
  Digest mac1Key{};    // HASH("mac1----" || pub): the key of mac1 on messages to us
  Digest cookieKey{};  // HASH("cookie--" || pub): the key of the cookies we send
  static Local From(const PrivateKey& priv);
};

// A peer's static public key, the pre-shared key (zero: none), and what is
// derived once: the static-static DH and the MAC keys of messages to it.
struct Remote {
  PublicKey pub{};
  SymKey psk;
  SymKey ss;
  bool ssOK = false;   // false for a low-order key: no handshake is possible
  Digest mac1Key{};
  Digest cookieKey{};
  static Remote From(const Local& local, const PublicKey& pub, const SymKey& psk);
};

// What one handshake carries between its two messages.
struct HandshakeState {
  SymKey hash;
  SymKey chainingKey;
  PrivateKey ephemeral;        // ours
  PublicKey remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  void Clear();
};

struct SessionKeys {
  SymKey send;
  SymKey recv;
};

// Initiator, message 1 (MACs zero). Fails only when a DH is degenerate.
std::optional<Initiation> CreateInitiation(const Local& local, const Remote& remote, const PrivateKey& ephemeral,
                                           const Timestamp& ts, uint32_t sender, HandshakeState& st);

// Responder, message 1: the initiator's static key is decrypted first and
// handed to find, which returns that peer (or null: not ours).
struct ConsumedInitiation {
  const Remote* remote = nullptr;
  Timestamp timestamp{};
  HandshakeState st;
};
std::optional<ConsumedInitiation> ConsumeInitiation(const Local& local, const Initiation& m,
                                                    const std::function<const Remote*(const PublicKey&)>& find);

// Responder, message 2 from the state of ConsumeInitiation (updated).
std::optional<Response> CreateResponse(const Remote& remote, const PrivateKey& ephemeral, uint32_t sender,
                                       HandshakeState& st);

// Initiator, message 2: st is updated only when the response verifies.
bool ConsumeResponse(const Local& local, const Remote& remote, const Response& m, HandshakeState& st);

// The transport keys at the end of a handshake.
SessionKeys DeriveSession(const HandshakeState& st, bool initiator);

}  // namespace wux::wg
