// Feeds arbitrary bytes to the identity file reader. What it says about a
// bad file must be printable (no control byte, nothing of the reader's
// "last read" quote); what it accepts must write back to a file that reads
// back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "identity/identity.hpp"

namespace {

void checkMessage(const std::string& text) {
  if (text.empty() || text.find("last read") != std::string::npos) std::abort();
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      std::fprintf(stderr, "control byte in message: %s\n", text.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wux::identity;
  std::string content(reinterpret_cast<const char*>(data), size);
  auto id = decodeIdentity(content);
  if (!id) {
    checkMessage(id.error().text());
    return 0;
  }
  auto text = encodeIdentity(*id);
  if (!text) std::abort();
  auto again = decodeIdentity(*text);
  if (!again) {
    std::fprintf(stderr, "written file does not read back: %s\n", again.error().text().c_str());
    std::abort();
  }
  if (again->Private != id->Private || again->Public != id->Public || again->Name != id->Name) {
    std::fprintf(stderr, "round trip changed the identity\n");
    std::abort();
  }
  return 0;
}
