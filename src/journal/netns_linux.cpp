// Network namespace identities on Linux: device and inode of the
// namespace file, as /proc/<pid>/ns/net and the bind mounts of `ip netns`
// show them.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include <fmt/format.h>

#include "journal/journal.hpp"

namespace wux::journal {

namespace {

std::string idOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

bool anyIn(const std::string& dir, const std::string& id, bool procs) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (procs && !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (idOf(dir + "/" + name + (procs ? "/ns/net" : "")) == id) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string CurrentNetns() { return idOf("/proc/self/ns/net"); }

std::string CurrentBoot() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(f, id);
  return id;
}

bool InHostNetns() {
  const std::string self = CurrentNetns();
  return !self.empty() && self == idOf("/proc/1/ns/net");
}

bool NetnsExists(const std::string& id) {
  if (id.empty()) return true;
  return anyIn("/run/netns", id, false) || anyIn("/var/run/netns", id, false) || anyIn("/proc", id, true);
}

}  // namespace wux::journal
