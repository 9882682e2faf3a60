// macOS has no network namespaces: every journal belongs to the one system.
#include "journal/journal.hpp"

namespace wux::journal {

std::string CurrentNetns() { return ""; }
bool NetnsExists(const std::string&) { return true; }

}  // namespace wux::journal
