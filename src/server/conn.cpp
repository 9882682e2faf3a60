#include "server/conn.hpp"

#include <vector>

namespace wux::server {

bool ConnTable::Admit(const std::string& key) {
  std::lock_guard lk(mu_);
  if (open_ >= max_) return false;
  size_t& n = perKeyOpen_[key];
  if (n >= perKey_) {
    if (n == 0) perKeyOpen_.erase(key);
    return false;
  }
  ++n;
  ++open_;
  return true;
}

void ConnTable::Release(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = perKeyOpen_.find(key);
  if (it == perKeyOpen_.end()) return;
  if (--it->second == 0) perKeyOpen_.erase(it);
  --open_;
}

void ConnTable::Register(Connection* c, std::weak_ptr<Connection> w) {
  std::lock_guard lk(mu_);
  live_.emplace(c, std::move(w));
}

void ConnTable::Unregister(Connection* c) {
  std::lock_guard lk(mu_);
  live_.erase(c);
}

size_t ConnTable::ShutdownAll() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [p, w] : live_) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
  }
  for (auto& s : all) s->Shutdown();
  return all.size();
}

size_t ConnTable::Open() {
  std::lock_guard lk(mu_);
  return live_.size();
}

}  // namespace wux::server
