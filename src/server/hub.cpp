#include "server/hub.hpp"

#include <algorithm>

namespace wux::server {

uint64_t Hub::Add(const std::string& token, Wake wake) {
  std::lock_guard lk(mu_);
  const uint64_t id = next_++;
  waiters_[token].push_back({id, std::move(wake)});
  ++count_;
  return id;
}

void Hub::Remove(const std::string& token, uint64_t id) {
  Wake dropped;  // destroyed after the lock is released
  std::lock_guard lk(mu_);
  auto it = waiters_.find(token);
  if (it == waiters_.end()) return;
  auto& v = it->second;
  auto w = std::find_if(v.begin(), v.end(), [&](const Waiter& x) { return x.id == id; });
  if (w == v.end()) return;
  dropped = std::move(w->wake);
  v.erase(w);
  --count_;
  if (v.empty()) waiters_.erase(it);
}

void Hub::Notify(const std::string& token) {
  std::vector<Waiter> woken;
  {
    std::lock_guard lk(mu_);
    auto it = waiters_.find(token);
    if (it == waiters_.end()) return;
    woken = std::move(it->second);
    waiters_.erase(it);
    count_ -= woken.size();
  }
  for (Waiter& w : woken) w.wake();
}

void Hub::NotifyAll() {
  std::unordered_map<std::string, std::vector<Waiter>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(waiters_);
    count_ = 0;
  }
  for (auto& [token, ws] : all) {
    for (Waiter& w : ws) w.wake();
  }
}

std::vector<std::string> Hub::Tokens() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(waiters_.size());
  for (const auto& [token, ws] : waiters_) out.push_back(token);
  return out;
}

size_t Hub::Waiting() {
  std::lock_guard lk(mu_);
  return count_;
}

}  // namespace wux::server
