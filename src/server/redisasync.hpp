// A Redis connection driven by an Asio io_context: hiredis's asynchronous
// API with event hooks of our own, so a worker thread sends a command and
// goes on serving other connections until the answer is in.
//
// One connection per worker (every call comes from that worker's thread);
// commands are pipelined on it. Every call is bounded by the configured
// time-out: Redis answers in order and a single answer cannot be given
// up on, so an answer that is late drops the connection and every call
// waiting on it hears an error. The next call connects again; after a
// failed connect, calls fail at once for a short while. A host name is
// looked up with Asio's resolver before every connect, within the same
// time-out; calls made meanwhile wait for the connection.
#pragma once

// Asio and Beast settings first.
#include "server/asio.hpp"

#include <hiredis/async.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <optional>

#include "server/redis.hpp"

namespace wux::server {

class AsyncRedis {
 public:
  // The reply is valid only during the call; a Redis error reply comes as
  // an error. Called on the io_context's thread, never inside Call.
  using Done = std::function<void(Result<const redisReply*>)>;

  AsyncRedis(boost::asio::io_context& io, RedisConfig cfg);
  ~AsyncRedis();  // calls still waiting are dropped unanswered
  AsyncRedis(const AsyncRedis&) = delete;
  AsyncRedis& operator=(const AsyncRedis&) = delete;

  void Call(const std::vector<std::string>& args, Done done);

 private:
  struct Pending;
  static void onReply(redisAsyncContext* ac, void* reply, void* privdata);
  static void onConnect(const redisAsyncContext* ac, int status);
  static void onDisconnect(const redisAsyncContext* ac, int status);
  static void addRead(void* d);
  static void delRead(void* d);
  static void addWrite(void* d);
  static void delWrite(void* d);
  static void cleanup(void* d);

  Error connect(const std::string& host);
  void connectFailed(Error e);
  void lookUp();
  void onLookedUp(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& found);
  void send(const std::vector<std::string>& args, Done done);
  void waitRead();
  void waitWrite();
  void armTimer();
  void drop(Error why);
  void failLater(Done done, Error e);

  boost::asio::io_context& io_;
  const RedisConfig cfg_;
  redisAsyncContext* ac_ = nullptr;
  std::optional<boost::asio::posix::stream_descriptor> fd_;  // hiredis's descriptor, not owned
  uint64_t gen_ = 0;  // of the current descriptor; waits of an earlier one are stale
  bool wantRead_ = false, wantWrite_ = false, reading_ = false, writing_ = false;
  std::deque<TimePoint> deadlines_;  // of the calls in flight, oldest first
  boost::asio::steady_timer timer_;
  bool timerArmed_ = false;
  Error lost_;  // why the connection went, for the calls it takes along
  TimePoint downUntil_{};
  Error connectError_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer lookupTimer_;
  bool lookingUp_ = false;
  bool lookupLate_ = false;  // the time-out ended the lookup
  std::vector<std::pair<std::vector<std::string>, Done>> waiting_;  // calls made during the lookup
  std::shared_ptr<char> alive_ = std::make_shared<char>();  // for handlers that may outlive this
};

}  // namespace wux::server
