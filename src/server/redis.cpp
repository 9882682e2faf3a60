#include "server/redis.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

// Asio and Beast settings first.
#include "server/asio.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace wux::server {

namespace {

// After a failed connect, requests fail at once for this long.
constexpr auto kRetryConnectAfter = std::chrono::milliseconds(500);
constexpr size_t kMaxIdle = 64;

timeval toTimeval(Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

Error contextError(const redisContext* c, std::string_view what) {
  if (!c) return Errorf("{}: out of memory", what);
  if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) return Errorf("{}: time-out", what);
  return Errorf("{}: {}", what, c->errstr);
}

// The server closed or reset the connection (not a time-out): what a pooled
// connection to a server that restarted meets on its first use.
bool peerGone(const redisContext* c) {
  return c->err == REDIS_ERR_EOF || (c->err == REDIS_ERR_IO && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

std::string RedisConfig::Where() const {
  if (kind == Unix) return "redis+unix:" + path;
  return fmt::format("redis://{}:{}/{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port, db);
}

bool NeedsLookup(const RedisConfig& cfg) { return cfg.kind == RedisConfig::TCP && !ParseAddr(cfg.host); }

std::string PickAddress(const std::vector<Addr>& found) {
  for (const Addr& a : found) {
    if (a.Is4()) return a.String();
  }
  for (const Addr& a : found) {
    if (a.Is6()) return a.String();
  }
  return {};
}

struct NameLookup::Impl {
  std::mutex mu;
  boost::asio::io_context io{1};
  boost::asio::ip::tcp::resolver resolver{io};
};

NameLookup::NameLookup() : impl_(std::make_unique<Impl>()) {}
NameLookup::~NameLookup() = default;

Result<std::string> NameLookup::Within(const std::string& host, Duration timeout) {
  using Found = std::optional<Result<std::string>>;
  std::lock_guard lk(impl_->mu);
  // Shared with the handler: a late answer lands here after we gave up.
  auto found = std::make_shared<Found>();
  impl_->io.restart();
  impl_->resolver.async_resolve(host, "", [found, host](const boost::system::error_code& ec,
                                                         const boost::asio::ip::tcp::resolver::results_type& rs) {
    if (ec) {
      *found = Errorf("look up {}: {}", host, ec.message());
      return;
    }
    std::vector<Addr> addrs;
    for (const auto& r : rs) addrs.push_back(AddrPort::FromSockaddr(r.endpoint().data()).addr());
    if (std::string a = PickAddress(addrs); !a.empty()) {
      *found = a;
    } else {
      *found = Errorf("look up {}: no address", host);
    }
  });
  const TimePoint until = Clock::now() + timeout;
  while (!found->has_value() && impl_->io.run_one_until(until) > 0) {
  }
  if (!found->has_value()) {
    return Errorf("look up {}: no answer within {} ms", host,
                  std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  }
  return **found;
}

Result<ReplyPtr> RedisCall(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
  if (!r) return contextError(c, args.empty() ? "redis" : args[0]);
  ReplyPtr reply(r);
  if (reply->type == REDIS_REPLY_ERROR) return Errorf("{}: {}", args[0], std::string(reply->str, reply->len));
  return reply;
}

Result<ContextPtr> RedisConnect(const RedisConfig& cfg, NameLookup& names) {
  const timeval tv = toTimeval(cfg.timeout);
  std::string host = cfg.host;
  if (NeedsLookup(cfg)) {
    auto a = names.Within(cfg.host, cfg.timeout);
    if (!a) return Errorf("connect {}: {}", cfg.Where(), W(a.error()));
    host = std::move(*a);
  }
  ContextPtr c(cfg.kind == RedisConfig::Unix ? redisConnectUnixWithTimeout(cfg.path.c_str(), tv)
                                             : redisConnectWithTimeout(host.c_str(), cfg.port, tv));
  if (!c || c->err) return contextError(c.get(), "connect " + cfg.Where());
  if (redisSetTimeout(c.get(), tv) != REDIS_OK) return contextError(c.get(), "set time-out");
  if (cfg.kind == RedisConfig::TCP) redisEnableKeepAlive(c.get());
  if (!cfg.password.empty()) {
    // The reply never quotes the password; the error names only the step.
    if (auto r = RedisCall(c.get(), {"AUTH", cfg.password}); !r) return Errorf("AUTH at {} refused", cfg.Where());
  }
  if (cfg.db != 0) {
    if (auto r = RedisCall(c.get(), {"SELECT", std::to_string(cfg.db)}); !r) return r.error();
  }
  return c;
}

Result<ContextPtr> RedisPool::get(bool& reused) {
  {
    std::lock_guard lk(mu_);
    reused = !idle_.empty();
    if (reused) {
      ContextPtr c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    if (Clock::now() < downUntil_) return lastConnectError_;
  }
  auto c = RedisConnect(cfg_, names_);
  if (!c) {
    std::lock_guard lk(mu_);
    downUntil_ = Clock::now() + kRetryConnectAfter;
    lastConnectError_ = c.error();
  }
  return c;
}

void RedisPool::put(ContextPtr c) {
  if (c->err) return;  // broken: dropped
  std::lock_guard lk(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

Result<ReplyPtr> RedisPool::Call(const std::vector<std::string>& args) {
  for (;;) {
    bool reused = false;
    auto c = get(reused);
    if (!c) return c.error();
    auto r = RedisCall(c->get(), args);
    // A pooled connection that finds its server gone was never read by it:
    // the call goes again on a fresh connection.
    const bool retry = !r && reused && peerGone(c->get());
    put(std::move(*c));
    if (!retry) return r;
  }
}

}  // namespace wux::server
