#include "store_fixture.hpp"

namespace wux::test {

std::vector<StoreKind> StoreKinds() { return {StoreKind::Memory}; }

std::string StoreKindName(StoreKind k) {
  switch (k) {
    case StoreKind::Memory:
      return "Memory";
  }
  return "?";
}

std::unique_ptr<server::Store> OpenStore(StoreKind k, const server::StoreLimits& limits) {
  switch (k) {
    case StoreKind::Memory:
      return server::NewMemoryStore(limits);
  }
  return nullptr;
}

}  // namespace wux::test
