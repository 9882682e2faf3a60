#include "server/log.hpp"

#include <cstdio>
#include <mutex>

namespace wux::server {

namespace {

constexpr size_t kFlushAt = 32 * 1024;

std::mutex mu;
std::string pending;

void writeLocked() {
  if (pending.empty()) return;
  fwrite(pending.data(), 1, pending.size(), stderr);
  fflush(stderr);
  pending.clear();
}

void add(const std::string& line) {
  pending += "wux-rendezvous: ";
  pending += line;
  pending += '\n';
}

}  // namespace

void LogLine(const std::string& line) {
  std::lock_guard lk(mu);
  add(line);
  writeLocked();
}

void LogRequestLine(const std::string& line) {
  std::lock_guard lk(mu);
  add(line);
  if (pending.size() >= kFlushAt) writeLocked();
}

void FlushLog() {
  std::lock_guard lk(mu);
  writeLocked();
}

}  // namespace wux::server
