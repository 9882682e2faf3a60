#include "server/redisasync.hpp"

#include <boost/asio/post.hpp>

namespace wux::server {

namespace net = boost::asio;

namespace {

// After a failed connect, calls fail at once for this long.
constexpr auto kRetryConnectAfter = std::chrono::milliseconds(500);

}  // namespace

struct AsyncRedis::Pending {
  Done done;
  std::string name;  // the command, for messages
};

AsyncRedis::AsyncRedis(net::io_context& io, RedisConfig cfg)
    : io_(io), cfg_(std::move(cfg)), timer_(io), resolver_(io), lookupTimer_(io) {}

AsyncRedis::~AsyncRedis() {
  drop(Error("the service is stopping"));
  timer_.cancel();
  lookupTimer_.cancel();
  resolver_.cancel();
}

void AsyncRedis::failLater(Done done, Error e) {
  net::post(io_, [done = std::move(done), e = std::move(e)] { done(e); });
}

void AsyncRedis::Call(const std::vector<std::string>& args, Done done) {
  if (!ac_) {
    if (lookingUp_) {
      waiting_.emplace_back(args, std::move(done));
      return;
    }
    if (Clock::now() < downUntil_) return failLater(std::move(done), connectError_);
    if (NeedsLookup(cfg_)) {
      waiting_.emplace_back(args, std::move(done));
      return lookUp();
    }
    if (Error e = connect(cfg_.host)) {
      connectFailed(e);
      return failLater(std::move(done), std::move(e));
    }
  }
  send(args, std::move(done));
}

void AsyncRedis::connectFailed(Error e) {
  downUntil_ = Clock::now() + kRetryConnectAfter;
  connectError_ = std::move(e);
}

// The lookup runs on Asio's resolver thread; this thread goes on serving.
// A lookup that is late is cancelled (its answer, whenever it comes, is
// dropped).
void AsyncRedis::lookUp() {
  lookingUp_ = true;
  lookupLate_ = false;
  std::weak_ptr<char> alive = alive_;
  lookupTimer_.expires_after(cfg_.timeout);
  lookupTimer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.expired() || !lookingUp_) return;
    lookupLate_ = true;
    resolver_.cancel();
  });
  resolver_.async_resolve(cfg_.host, std::to_string(cfg_.port), net::ip::tcp::resolver::numeric_service,
                          [this, alive](const boost::system::error_code& ec,
                                        const net::ip::tcp::resolver::results_type& found) {
                            if (!alive.expired()) onLookedUp(ec, found);
                          });
}

void AsyncRedis::onLookedUp(const boost::system::error_code& ec, const net::ip::tcp::resolver::results_type& found) {
  lookingUp_ = false;
  lookupTimer_.cancel();
  auto calls = std::move(waiting_);
  waiting_.clear();
  Error e;
  std::string addr;
  if (!ec) {
    std::vector<Addr> addrs;
    for (const auto& r : found) addrs.push_back(AddrPort::FromSockaddr(r.endpoint().data()).addr());
    addr = PickAddress(addrs);
    if (addr.empty()) e = Errorf("connect {}: look up {}: no address", cfg_.Where(), cfg_.host);
  } else if (lookupLate_) {
    e = Errorf("connect {}: look up {}: no answer within {} ms", cfg_.Where(), cfg_.host,
               std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.timeout).count());
  } else {
    e = Errorf("connect {}: look up {}: {}", cfg_.Where(), cfg_.host, ec.message());
  }
  if (!e) e = connect(addr);
  if (e) {
    connectFailed(e);
    for (auto& [args, done] : calls) failLater(std::move(done), e);
    return;
  }
  for (auto& [args, done] : calls) send(args, std::move(done));
}

Error AsyncRedis::connect(const std::string& host) {
  redisAsyncContext* ac = cfg_.kind == RedisConfig::Unix ? redisAsyncConnectUnix(cfg_.path.c_str())
                                                         : redisAsyncConnect(host.c_str(), cfg_.port);
  if (!ac) return Errorf("connect {}: out of memory", cfg_.Where());
  if (ac->err) {
    Error e = Errorf("connect {}: {}", cfg_.Where(), ac->errstr);
    redisAsyncFree(ac);
    return e;
  }
  ac->data = this;
  ac->ev.data = this;
  ac->ev.addRead = addRead;
  ac->ev.delRead = delRead;
  ac->ev.addWrite = addWrite;
  ac->ev.delWrite = delWrite;
  ac->ev.cleanup = cleanup;
  redisAsyncSetConnectCallback(ac, onConnect);
  redisAsyncSetDisconnectCallback(ac, onDisconnect);
  fd_.emplace(io_, ac->c.fd);
  ++gen_;
  ac_ = ac;
  lost_ = Error();
  // Pipelined ahead of every other command. A refused AUTH closes the
  // connection once what was sent behind it is answered (with NOAUTH).
  if (!cfg_.password.empty()) {
    send({"AUTH", cfg_.password}, [this, gen = gen_](Result<const redisReply*> r) {
      if (r || gen != gen_ || !ac_) return;  // answered, or a connection gone since
      connectError_ = Errorf("AUTH at {} refused", cfg_.Where());
      downUntil_ = Clock::now() + kRetryConnectAfter;
      redisAsyncDisconnect(ac_);
    });
  }
  if (cfg_.db != 0) {
    send({"SELECT", std::to_string(cfg_.db)}, [this, gen = gen_](Result<const redisReply*> r) {
      if (!r && gen == gen_ && ac_) redisAsyncDisconnect(ac_);
    });
  }
  return {};
}

void AsyncRedis::send(const std::vector<std::string>& args, Done done) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* p = new Pending{std::move(done), args.empty() ? "redis" : args[0]};
  if (redisAsyncCommandArgv(ac_, onReply, p, static_cast<int>(args.size()), argv.data(), lens.data()) != REDIS_OK) {
    Done d = std::move(p->done);
    delete p;
    return failLater(std::move(d), Errorf("{}: the connection to {} is closing", args[0], cfg_.Where()));
  }
  deadlines_.push_back(Clock::now() + cfg_.timeout);
  armTimer();
}

void AsyncRedis::onReply(redisAsyncContext* ac, void* reply, void* privdata) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(privdata));
  auto* self = static_cast<AsyncRedis*>(ac->data);
  if (!self->deadlines_.empty()) self->deadlines_.pop_front();
  const auto* r = static_cast<const redisReply*>(reply);
  if (!r) {
    // The connection went: its calls are answered from the loop, not from
    // inside hiredis, which is freeing the connection.
    Error e = self->lost_ ? self->lost_
                          : Errorf("{}: connection to {} lost: {}", p->name, self->cfg_.Where(),
                                   ac->err ? ac->errstr : "closed");
    return self->failLater(std::move(p->done), std::move(e));
  }
  if (r->type == REDIS_REPLY_ERROR) return p->done(Errorf("{}: {}", p->name, std::string(r->str, r->len)));
  p->done(r);
}

void AsyncRedis::onConnect(const redisAsyncContext* ac, int status) {
  if (status == REDIS_OK) return;
  auto* self = static_cast<AsyncRedis*>(ac->data);
  self->connectError_ = Errorf("connect {}: {}", self->cfg_.Where(), ac->errstr);
  self->lost_ = self->connectError_;
  self->downUntil_ = Clock::now() + kRetryConnectAfter;
}

void AsyncRedis::onDisconnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<AsyncRedis*>(ac->data);
  if (status != REDIS_OK && !self->lost_) self->lost_ = Errorf("connection to {} lost: {}", self->cfg_.Where(), ac->errstr);
}

void AsyncRedis::addRead(void* d) {
  auto* self = static_cast<AsyncRedis*>(d);
  self->wantRead_ = true;
  self->waitRead();
}

void AsyncRedis::delRead(void* d) { static_cast<AsyncRedis*>(d)->wantRead_ = false; }

void AsyncRedis::addWrite(void* d) {
  auto* self = static_cast<AsyncRedis*>(d);
  self->wantWrite_ = true;
  self->waitWrite();
}

void AsyncRedis::delWrite(void* d) { static_cast<AsyncRedis*>(d)->wantWrite_ = false; }

// hiredis is freeing the connection and closes the descriptor next: hand
// it back (which cancels the waits on it) without closing it.
void AsyncRedis::cleanup(void* d) {
  auto* self = static_cast<AsyncRedis*>(d);
  self->ac_ = nullptr;
  self->wantRead_ = self->wantWrite_ = self->reading_ = self->writing_ = false;
  if (self->fd_) {
    (void)self->fd_->release();
    self->fd_.reset();
  }
  ++self->gen_;
}

// The waits stay armed while hiredis wants them: it reads and writes only
// what is there and asks again by keeping the wish.
void AsyncRedis::waitRead() {
  if (reading_ || !fd_) return;
  reading_ = true;
  fd_->async_wait(net::posix::stream_descriptor::wait_read, [this, gen = gen_](const boost::system::error_code& ec) {
    if (gen != gen_) return;  // an earlier connection's
    reading_ = false;
    if (ec || !ac_ || !wantRead_) return;
    redisAsyncHandleRead(ac_);
    if (gen == gen_ && wantRead_) waitRead();
  });
}

void AsyncRedis::waitWrite() {
  if (writing_ || !fd_) return;
  writing_ = true;
  fd_->async_wait(net::posix::stream_descriptor::wait_write, [this, gen = gen_](const boost::system::error_code& ec) {
    if (gen != gen_) return;
    writing_ = false;
    if (ec || !ac_ || !wantWrite_) return;
    redisAsyncHandleWrite(ac_);
    if (gen == gen_ && wantWrite_) waitWrite();
  });
}

// One timer for all calls in flight: answers come in order, so only the
// oldest call's deadline matters.
void AsyncRedis::armTimer() {
  if (timerArmed_ || deadlines_.empty()) return;
  timerArmed_ = true;
  timer_.expires_at(deadlines_.front());
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec == net::error::operation_aborted) return;
    timerArmed_ = false;
    if (!deadlines_.empty() && deadlines_.front() <= Clock::now()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.timeout).count();
      drop(Errorf("{}: no answer within {} ms", cfg_.Where(), ms));
    }
    armTimer();
  });
}

void AsyncRedis::drop(Error why) {
  if (!ac_) return;
  lost_ = std::move(why);
  redisAsyncFree(ac_);  // each waiting call hears of it, then cleanup runs
  deadlines_.clear();
}

}  // namespace wux::server
