// Records that the service accepts, for the service tests: a peer's id is
// the fingerprint of a key made from its name.
#pragma once

#include <string>

#include "identity/identity.hpp"
#include "rendezvous/rendezvous.hpp"

namespace wux::test {

inline identity::Key keyOf(const std::string& name) {
  identity::Key k;
  k.b = identity::Sha256(name);
  return k;
}
inline std::string id(const std::string& name) { return keyOf(name).Fingerprint(); }
inline rendezvous::Endpoint side(const std::string& name) {
  return {id(name), keyOf(name).String(), {"192.0.2.10:4000", "[2001:db8::5]:4000"}, name + " 的电脑"};
}
// What a poll hands back: the record with the version the service gave it.
inline rendezvous::Endpoint unversioned(rendezvous::Endpoint e) {
  e.Version = 0;
  return e;
}
inline std::string publishBody(const std::string& token, const rendezvous::Endpoint& e) {
  return rendezvous::encodePublishRequest({token, e});
}

}  // namespace wux::test
