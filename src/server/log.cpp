#include "server/log.hpp"

#include <cstdio>
#include <mutex>

namespace wux::server {

namespace {

constexpr size_t kFlushAt = 32 * 1024;

std::mutex mu;
std::string pending;
std::function<void()> flushSoon;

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
  const bool first = pending.empty();
  add(line);
  if (pending.size() >= kFlushAt) {
    writeLocked();
  } else if (first && flushSoon) {
    flushSoon();
  }
}

void FlushLog() {
  std::lock_guard lk(mu);
  writeLocked();
}

void SetLogFlushHook(std::function<void()> soon) {
  std::lock_guard lk(mu);
  flushSoon = std::move(soon);
}

}  // namespace wux::server
