#include "guard/system.hpp"

namespace wux::guard {

Backend& nativeBackend() {
  static std::unique_ptr<Backend> b = newDarwinBackend(tunnel::defaultRunner());
  return *b;
}

}  // namespace wux::guard
