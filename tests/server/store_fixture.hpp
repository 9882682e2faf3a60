// The store kinds the store contract runs against, and how a test opens one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/store.hpp"

namespace wux::test {

enum class StoreKind { Memory, Redis };

std::vector<StoreKind> StoreKinds();
std::string StoreKindName(StoreKind k);
// A fresh, empty store of that kind (Redis: a private redis-server started
// once for the test program, flushed for each store).
std::unique_ptr<server::Store> OpenStore(StoreKind k, const server::StoreLimits& limits);

}  // namespace wux::test
