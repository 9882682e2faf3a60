// The subscriber of the Redis store's publish channel, on its own thread:
// a subscribed connection blocks reading and can send nothing else, so it
// gets a thread of its own, which Stop unblocks by shutting the socket down.
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

#include "server/stores.hpp"

namespace wux::server {

namespace {

class RedisNotifier final : public Notifier {
 public:
  RedisNotifier(RedisConfig cfg, LogFunc log) : cfg_(std::move(cfg)), log_(std::move(log)) {}
  ~RedisNotifier() override { Stop(); }

  void Start(Hub& hub) override {
    hub_ = &hub;
    thread_ = std::thread([this] { run(); });
  }

  void Stop() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool stopping() {
    std::lock_guard lk(mu_);
    return stop_;
  }

  void run() {
    auto backoff = std::chrono::milliseconds(100);
    bool down = false;
    while (!stopping()) {
      Error err = subscribeAndListen(down);
      if (stopping()) break;
      if (!down) log_(fmt::format("store: notifications from {} lost: {}; held polls wake only on this "
                                  "instance's publishes until they are back", cfg_.Where(), err.text()));
      down = true;
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, backoff, [this] { return stop_; });
      backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
    }
  }

  // Returns when the connection fails (or Stop shuts it down).
  Error subscribeAndListen(bool& down) {
    auto c = RedisConnect(cfg_, names_);
    if (!c) return c.error();
    auto sub = RedisCall(c->get(), {"SUBSCRIBE", RedisChannel(cfg_)});
    if (!sub) return sub.error();
    // Messages may come after any silence: no read time-out from here on
    // (TCP keep-alive notices a vanished server).
    redisSetTimeout(c->get(), timeval{0, 0});
    {
      std::lock_guard lk(mu_);
      if (stop_) return {};
      fd_ = (*c)->fd;
    }
    if (down) log_(fmt::format("store: notifications from {} are back", cfg_.Where()));
    down = false;
    // Whatever was published while no one listened: every held poll reads
    // the store again.
    hub_->NotifyAll();
    for (;;) {
      void* raw = nullptr;
      if (redisGetReply(c->get(), &raw) != REDIS_OK || !raw) break;
      ReplyPtr r(static_cast<redisReply*>(raw));
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[0]->type == REDIS_REPLY_STRING &&
          std::string_view(r->element[0]->str, r->element[0]->len) == "message" &&
          r->element[2]->type == REDIS_REPLY_STRING) {
        hub_->Notify(std::string(r->element[2]->str, r->element[2]->len));
      }
    }
    std::lock_guard lk(mu_);
    fd_ = -1;
    return Errorf("{}", (*c)->err ? (*c)->errstr : "connection closed");
  }

  const RedisConfig cfg_;
  LogFunc log_;
  NameLookup names_;
  Hub* hub_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<Notifier> NewRedisNotifier(const RedisConfig& cfg, LogFunc log) {
  return std::make_unique<RedisNotifier>(cfg, std::move(log));
}

}  // namespace wux::server
