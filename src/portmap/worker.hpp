// One blocking call on a thread owned by the step that needs it (internal
// to the package). The thread's result comes back on the owner's loop. A
// call cut short (Cut, Abort, or the Worker destroyed) has the connections
// to its peers shut down under it, so a library blocked in connect, send
// or receive on them returns at once with an error; the thread is always
// joined, never left behind.
//
// A Worker belongs to its loop's thread; only the Call is shared with the
// thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/loop.hpp"
#include "base/netip.hpp"

namespace wux::portmap {

// What the thread sees of its call.
class Call {
 public:
  // The connections to this peer are the call's: cut when it is aborted.
  void AddPeer(const AddrPort& peer);
  // Whether the call was cut short (checked between library calls).
  bool Aborted() const;

 private:
  friend class Worker;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool aborted_ = false;
  std::vector<AddrPort> peers_;
};

class Worker {
 public:
  Worker() = default;
  ~Worker() { Abort(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs fn on a new thread; done(result) runs on the calling thread's
  // loop once it returned, unless the call was aborted first. A call
  // still running is aborted first.
  template <class T>
  void Run(std::function<T(Call&)> fn, std::function<void(T)> done) {
    Abort();
    auto call = std::make_shared<Call>();
    call_ = call;
    Loop* loop = &Loop::Current();
    std::weak_ptr<Call> weak = call;
    thread_ = std::thread([call, loop, weak, fn = std::move(fn), done = std::move(done), this]() mutable {
      blockSigpipe();
      auto result = std::make_shared<T>(fn(*call));
      loop->Post([weak, result, done = std::move(done), this]() mutable {
        // Gone or aborted: the owner has joined and wants nothing.
        auto c = weak.lock();
        if (!c || c != call_) return;
        thread_.join();
        call_.reset();
        cutTimer_.Reset();
        done(std::move(*result));
      });
      finished(*call);
    });
  }

  bool Busy() const { return thread_.joinable(); }
  // Cuts the call short without waiting: its done runs when the thread
  // has returned (with the library's error, as a rule).
  void Cut();
  // Cuts the call short and joins the thread; its done does not run.
  void Abort();

 private:
  static void finished(Call& c);
  // A library writing to a connection we shut down must not end the
  // process: SIGPIPE stays pending on this thread and goes with it.
  static void blockSigpipe();
  void cut();
  std::shared_ptr<Call> call_;
  std::thread thread_;
  Loop::Handle cutTimer_;
};

// Shuts down every connected stream socket of this process whose peer is
// one of peers.
void ShutdownConnections(const std::vector<AddrPort>& peers);

}  // namespace wux::portmap
