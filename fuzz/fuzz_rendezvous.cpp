// Parsing of the rendezvous service's answers as the client reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rendezvous/rendezvous.hpp"

using namespace wux::rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)serverNote(body);
  (void)clip(body);
  if (auto r = parsePublishResponse(body)) (void)clip(r->Error);
  if (auto r = parseAwaitResponse(body); r && r->Endpoint) {
    if (auto clean = sanitizePeer(*r->Endpoint)) {
      // What the client keeps must pass the strict checks again.
      if (validateEndpoint(*clean) && clean->Name == sanitizeName(clean->Name)) {
        if (validatePeerID(clean->PeerID) || validatePubKey(clean->PubKey)) return 0;
        for (const auto& c : clean->Candidates) {
          if (validateCandidate(c)) __builtin_trap();
        }
        if (clean->Candidates.size() > kMaxCandidates) __builtin_trap();
      }
    }
  }
  return 0;
}
