// macOS has no network namespaces: every journal belongs to the one system.
#include <sys/sysctl.h>

#include "journal/journal.hpp"

namespace wux::journal {

std::string CurrentNetns() { return ""; }
bool NetnsExists(const std::string&) { return true; }
bool InHostNetns() { return true; }

std::string CurrentBoot() {
  char buf[64] = {};
  size_t n = sizeof buf - 1;
  if (::sysctlbyname("kern.bootsessionuuid", buf, &n, nullptr, 0) != 0) return "";
  return std::string(buf);
}

}  // namespace wux::journal
