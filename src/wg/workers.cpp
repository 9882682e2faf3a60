#include "wg/workers.hpp"

#include <algorithm>

namespace wux::wg {

namespace {
constexpr int kSpins = 200;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

size_t DefaultWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min<size_t>(cores - 1, 3) : 0;
}

Workers::Workers(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

Workers::~Workers() {
  stop_.store(true);
  gen_.fetch_add(1);
  gen_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::work() {
  for (size_t i = next_.fetch_add(1); i < n_; i = next_.fetch_add(1)) (*fn_)(i);
}

void Workers::loop() {
  uint64_t seen = 0;
  for (;;) {
    uint64_t g = gen_.load(std::memory_order_acquire);
    for (int s = 0; g == seen && s < kSpins; ++s) {
      relax();
      g = gen_.load(std::memory_order_acquire);
    }
    if (g == seen) {
      gen_.wait(seen);
      continue;
    }
    seen = g;
    if (stop_.load()) return;
    work();
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
  }
}

void Workers::Run(size_t n, const std::function<void(size_t)>& fn) {
  if (threads_.empty() || n < 2) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  fn_ = &fn;
  n_ = n;
  next_.store(0);
  busy_.store(threads_.size());
  gen_.fetch_add(1, std::memory_order_release);
  gen_.notify_all();
  work();
  for (int s = 0; busy_.load(std::memory_order_acquire) != 0 && s < kSpins; ++s) relax();
  for (size_t b = busy_.load(std::memory_order_acquire); b != 0; b = busy_.load(std::memory_order_acquire)) busy_.wait(b);
}

}  // namespace wux::wg
