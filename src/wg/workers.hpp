// A fork-join pool for the crypto of a batch: Run() hands the jobs to the
// pool's threads and the caller alike and returns when every job is done,
// so the batch keeps its order. The threads are started by the pool and
// joined when it goes; between batches they sleep (after a short spin, as
// batches come in bursts). Run() is for one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace wux::wg {

class Workers {
 public:
  // threads: besides the caller (0: the caller does everything).
  explicit Workers(size_t threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  size_t Threads() const { return threads_.size(); }

  // fn(i) for every i in [0, n).
  void Run(size_t n, const std::function<void(size_t)>& fn);

 private:
  void loop();
  void work();

  std::vector<std::thread> threads_;
  std::atomic<uint64_t> gen_{0};
  std::atomic<size_t> next_{0};
  std::atomic<size_t> busy_{0};
  std::atomic<bool> stop_{false};
  size_t n_ = 0;
  const std::function<void(size_t)>* fn_ = nullptr;
};

// The threads worth starting beside the loop on this machine: one per
// further core, at most three.
size_t DefaultWorkers();

}  // namespace wux::wg
