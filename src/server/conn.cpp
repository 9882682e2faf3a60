#include "server/conn.hpp"

#include <vector>

namespace wux::server {

namespace {

bool take(std::unordered_map<std::string, size_t>& m, const std::string& key, size_t cap) {
  size_t& n = m[key];
  if (n >= cap) {
    if (n == 0) m.erase(key);
    return false;
  }
  ++n;
  return true;
}

void give(std::unordered_map<std::string, size_t>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return;
  if (--it->second == 0) m.erase(it);
}

}  // namespace

ConnTable::Admission ConnTable::Admit(const std::string& key, bool exemptKey) {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lk(mu_);
    if (!exemptKey && !take(perKeyOpen_, key, perKey_)) {
      ++refused_;
      return Admission::KeyFull;
    }
    if (open_ >= max_) {
      // Full: the connection idle longest makes room. It closes on its own
      // executor; until then the table is over its size by one.
      while (!victim && !idle_.empty()) {
        Connection* c = idle_.front();
        idle_.pop_front();
        auto it = live_.find(c);
        if (it == live_.end()) continue;
        it->second.idle.reset();
        victim = it->second.conn.lock();
      }
      if (!victim) {
        if (!exemptKey) give(perKeyOpen_, key);
        ++refused_;
        return Admission::Full;
      }
      ++shed_;
    }
    ++open_;
  }
  if (victim) victim->Shed();
  return Admission::Admitted;
}

void ConnTable::Release(const std::string& key, bool exemptKey) {
  std::lock_guard lk(mu_);
  if (!exemptKey) give(perKeyOpen_, key);
  --open_;
}

bool ConnTable::Rekey(const std::string& from, bool fromExempt, const std::string& to) {
  std::lock_guard lk(mu_);
  if (!take(perKeyOpen_, to, perKey_)) return false;
  if (!fromExempt) give(perKeyOpen_, from);
  return true;
}

bool ConnTable::AdmitHold(const std::string& key) {
  std::lock_guard lk(mu_);
  if (!take(perKeyHeld_, key, perKey_)) return false;
  ++held_;
  return true;
}

void ConnTable::ReleaseHold(const std::string& key) {
  std::lock_guard lk(mu_);
  give(perKeyHeld_, key);
  --held_;
}

void ConnTable::Register(Connection* c, std::weak_ptr<Connection> w) {
  std::lock_guard lk(mu_);
  live_.emplace(c, Entry{std::move(w), std::nullopt});
}

void ConnTable::Unregister(Connection* c) {
  std::lock_guard lk(mu_);
  auto it = live_.find(c);
  if (it == live_.end()) return;
  if (it->second.idle) idle_.erase(*it->second.idle);
  live_.erase(it);
  if (live_.empty()) closed_.notify_all();
}

bool ConnTable::WaitClosed(TimePoint until) {
  std::unique_lock lk(mu_);
  return closed_.wait_until(lk, until, [this] { return live_.empty(); });
}

void ConnTable::SetIdle(Connection* c, bool idle) {
  std::lock_guard lk(mu_);
  auto it = live_.find(c);
  if (it == live_.end() || it->second.idle.has_value() == idle) return;
  if (idle) {
    it->second.idle = idle_.insert(idle_.end(), c);
  } else {
    idle_.erase(*it->second.idle);
    it->second.idle.reset();
  }
}

size_t ConnTable::ShutdownAll() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [p, e] : live_) {
      if (auto s = e.conn.lock()) all.push_back(std::move(s));
    }
  }
  for (auto& s : all) s->Shutdown();
  return all.size();
}

size_t ConnTable::Open() {
  std::lock_guard lk(mu_);
  return live_.size();
}

size_t ConnTable::Held() {
  std::lock_guard lk(mu_);
  return held_;
}

size_t ConnTable::Shed() {
  std::lock_guard lk(mu_);
  return shed_;
}

size_t ConnTable::Refused() {
  std::lock_guard lk(mu_);
  return refused_;
}

}  // namespace wux::server
