// Syntax check of a URL text, independent of what any HTTP library accepts.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace wux::identity {

// Returns the first syntax fault of url in a generic URL parser's words, or
// no error. Control characters are the caller's to check.
Error CheckURLSyntax(std::string_view url);

}  // namespace wux::identity
