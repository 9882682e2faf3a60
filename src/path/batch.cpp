#include <cerrno>

#include "path/batch.hpp"

namespace wux::path {

bool TransientReadError(int e) {
  return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN || e == ENETDOWN ||
         e == ECONNRESET || e == EMSGSIZE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace wux::path
