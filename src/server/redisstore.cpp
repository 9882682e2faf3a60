// The Redis store: what several service instances share.
//
// One string key per token, "<prefix>tok:<token>", holds the token's peers
// as JSON ({"p":[{"id","kh","v","r"}...],"o":owner} in first-publish order:
// peer id, hex hash of its write key, version as text, record JSON without
// version; the client key that made the token) and expires with the token
// (PX). A sorted set "<prefix>live" scores each token by its expiry, so the
// live-token cap is counted across instances; a sorted set per client key,
// "<prefix>own:<client>", does the same for the tokens that client made.
// Every rule of a publish runs inside one Lua script, atomically: nothing is
// half-written and no instance can race another past a cap. The script
// itself PUBLISHes the token on "<prefix>published:<db>" when a record
// changed, which wakes held polls on every instance.
//
// Worker threads reach Redis through lanes: one AsyncRedis connection per
// worker, driven by its io_context, so no worker waits for Redis. The
// blocking calls (a pool of connections) serve the rest: sweeps and callers
// without an event loop.
#include <openssl/sha.h>

#include <charconv>
#include <unordered_map>

#include "server/redis.hpp"
#include "server/redisasync.hpp"
#include "server/stores.hpp"

namespace wux::server {

namespace {

// A token's value is a few KiB at most; anything far larger is not ours.
constexpr size_t kMaxBlob = 1 << 20;

constexpr const char* kNowLua = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
)";

// KEYS: token key, live set. ARGV: token, peer id, record, given version,
// key hash, new key hash, now ms, ttl ms, max peers, max tokens, channel,
// client key, max tokens per client, prefix of the per-client sets.
// Answers {status, version} for a refusal, {status, version, key held,
// others here} ("1"/"0") for a stored record.
const std::string kPublishLua = std::string(kNowLua) + R"(
local ttl = tonumber(ARGV[8])
local blob = redis.call('GET', KEYS[1])
local st
if blob then
  st = cjson.decode(blob)
else
  redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
  if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[10]) then return {'toomanytokens', '0'} end
  local quota = tonumber(ARGV[13])
  if quota > 0 then
    local own = ARGV[14] .. ARGV[12]
    redis.call('ZREMRANGEBYSCORE', own, '-inf', now)
    if redis.call('ZCARD', own) >= quota then return {'clientquota', '0'} end
  end
  st = {p = {}, o = ARGV[12]}
end
local id, rec, given = ARGV[2], ARGV[3], tonumber(ARGV[4])
local have
for _, p in ipairs(st.p) do if p.id == id then have = p end end
local status, version
local held = '1'
if not have then
  if #st.p >= tonumber(ARGV[9]) then return {'toomanypeers', '0'} end
  version = given ~= 0 and given or tonumber(ARGV[7])
  table.insert(st.p, {id = id, kh = ARGV[6], v = string.format('%d', version), r = rec})
  status = 'created'
else
  local hv = tonumber(have.v)
  if ARGV[5] == '' or ARGV[5] ~= have.kh then held = '0' end
  if have.r == rec and (given == 0 or given == hv) then
    status, version = 'unchanged', hv
  elseif held == '0' then
    return {'writekey', have.v}
  elseif given ~= 0 and given <= hv then
    return {'stale', have.v}
  else
    version = given ~= 0 and given or math.max(hv + 1, tonumber(ARGV[7]))
    have.v, have.r = string.format('%d', version), rec
    status = 'updated'
  end
end
redis.call('SET', KEYS[1], cjson.encode(st), 'PX', ttl)
redis.call('ZADD', KEYS[2], now + ttl, ARGV[1])
if type(st.o) == 'string' then
  local own = ARGV[14] .. st.o
  redis.call('ZADD', own, now + ttl, ARGV[1])
  redis.call('PEXPIRE', own, ttl)
end
if status ~= 'unchanged' then redis.call('PUBLISH', ARGV[11], ARGV[1]) end
return {status, string.format('%d', version), held, #st.p > 1 and '1' or '0'}
)";

// KEYS: token key, live set. ARGV: token, ttl ms, prefix of the per-client
// sets. The token's maker keeps it counted for as long as it lives.
const std::string kTouchLua = std::string(kNowLua) + R"(
local blob = redis.call('GET', KEYS[1])
if blob and redis.call('PEXPIRE', KEYS[1], ARGV[2]) == 1 then
  local due = now + tonumber(ARGV[2])
  redis.call('ZADD', KEYS[2], due, ARGV[1])
  local ok, st = pcall(cjson.decode, blob)
  if ok and type(st) == 'table' and type(st.o) == 'string' then
    local own = ARGV[3] .. st.o
    redis.call('ZADD', own, due, ARGV[1])
    redis.call('PEXPIRE', own, ARGV[2])
  end
end
return 1
)";

// KEYS: live set. ARGV: "sweep" or "count".
const std::string kLiveLua = std::string(kNowLua) + R"(
if ARGV[1] == 'sweep' then return redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now) end
return redis.call('ZCOUNT', KEYS[1], '(' .. now, '+inf')
)";

std::string sha1Hex(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string ms(Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

bool isText(const redisReply* r) { return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS); }
std::string text(const redisReply* r) { return isText(r) ? std::string(r->str, r->len) : std::string(); }

PutStatus statusOf(const std::string& s) {
  if (s == "created") return PutStatus::Created;
  if (s == "updated") return PutStatus::Updated;
  if (s == "unchanged") return PutStatus::Unchanged;
  if (s == "toomanypeers") return PutStatus::TooManyPeers;
  if (s == "toomanytokens") return PutStatus::TooManyTokens;
  if (s == "clientquota") return PutStatus::ClientQuota;
  if (s == "writekey") return PutStatus::WriteKeyMismatch;
  if (s == "stale") return PutStatus::StaleVersion;
  return PutStatus::Unavailable;
}

// EVALSHA's command line for a script; EVAL's when eval.
std::vector<std::string> scriptCommand(const std::string& body, const std::vector<std::string>& keys,
                                       const std::vector<std::string>& args, bool eval = false) {
  std::vector<std::string> cmd = {eval ? "EVAL" : "EVALSHA", eval ? body : sha1Hex(body), std::to_string(keys.size())};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

bool noScript(const Error& e) { return e.text().find("NOSCRIPT") != std::string::npos; }

class RedisStore final : public Store {
 public:
  RedisStore(RedisConfig cfg, const StoreLimits& limits, LogFunc log)
      : pool_(std::move(cfg)), limits_(limits), log_(std::move(log)) {}

  PutResult Put(const PutRequest& req, TimePoint) override {
    auto r = script(kPublishLua, PublishKeys(req), PublishArgs(req));
    return PutResultOf(r ? r->get() : nullptr);
  }

  Result<std::vector<Endpoint>> Peers(const std::string& token, TimePoint) override {
    auto r = call({"GET", Key(token)});
    if (!r) return r.error();
    return PeersOf(r->get());
  }

  Error Touch(const std::string& token, TimePoint) override {
    auto r = script(kTouchLua, TouchKeys(token), TouchArgs(token));
    return r ? Error() : r.error();
  }

  std::unique_ptr<StoreLane> NewLane(boost::asio::io_context& io) override;

  // The pieces the lanes share with the blocking calls.
  std::vector<std::string> PublishKeys(const PutRequest& req) const { return {Key(req.token), Live()}; }
  std::vector<std::string> PublishArgs(const PutRequest& req) const {
    Endpoint rec = req.ep;
    rec.Version = 0;
    return {req.token, req.ep.PeerID, DumpCompact(rendezvous::endpointJSON(rec)),
            std::to_string(req.ep.Version), req.keyHash.empty() ? "" : hex(req.keyHash), hex(req.newKeyHash),
            std::to_string(req.nowMs), ms(limits_.ttl), std::to_string(limits_.maxPeers),
            std::to_string(limits_.maxTokens), channel(), req.client, std::to_string(limits_.maxTokensPerClient),
            OwnPrefix()};
  }
  std::vector<std::string> TouchKeys(const std::string& token) const { return {Key(token), Live()}; }
  std::vector<std::string> TouchArgs(const std::string& token) const {
    return {token, ms(limits_.ttl), OwnPrefix()};
  }

  // A publish script's answer (null: none came; the failure is logged).
  PutResult PutResultOf(const redisReply* rep) {
    if (!rep) return {PutStatus::Unavailable, 0};
    int64_t version = 0;
    const bool stored = rep->type == REDIS_REPLY_ARRAY && rep->elements == 4;
    if (rep->type == REDIS_REPLY_ARRAY && (rep->elements == 2 || stored) && isText(rep->element[1])) {
      const std::string v = text(rep->element[1]);
      std::from_chars(v.data(), v.data() + v.size(), version);
      const PutStatus st = statusOf(text(rep->element[0]));
      if (st != PutStatus::Unavailable) {
        return {st, version, stored && text(rep->element[2]) == "1", stored && text(rep->element[3]) == "1"};
      }
    }
    (void)Failed(Error("publish: the store's answer is malformed"));
    return {PutStatus::Unavailable, 0};
  }

  // A GET of a token's key.
  Result<std::vector<Endpoint>> PeersOf(const redisReply* rep) {
    if (rep->type == REDIS_REPLY_NIL) return std::vector<Endpoint>();
    if (!IsBlob(rep)) return Failed(Error("read: the store's answer is not a token record or too large"));
    auto peers = parseBlob(std::string_view(rep->str, rep->len));
    if (!peers) return Failed(Errorf("read: the store's answer is malformed: {}", peers.error()));
    return peers;
  }
  static bool IsBlob(const redisReply* rep) { return rep->type == REDIS_REPLY_STRING && rep->len <= kMaxBlob; }

  std::string Key(const std::string& token) const { return pool_.Config().prefix + "tok:" + token; }
  const RedisConfig& Config() const { return pool_.Config(); }

  // Logs a store failure, at most once a second for a run of them.
  Error Failed(Error e) {
    const TimePoint now = Clock::now();
    std::lock_guard lk(logMu_);
    if (now - lastLog_ >= std::chrono::seconds(1)) {
      if (log_) log_(fmt::format("store: {}: {} (answering 503)", pool_.Config().Where(), e.text()));
      lastLog_ = now;
    }
    return e;
  }

  size_t Sweep(TimePoint) override {
    auto r = script(kLiveLua, {Live()}, {"sweep"});
    return r ? Swept(r->get()) : 0;
  }
  static size_t Swept(const redisReply* rep) {
    return rep->type == REDIS_REPLY_INTEGER && rep->integer > 0 ? static_cast<size_t>(rep->integer) : 0;
  }

  Result<size_t> Size() override {
    auto r = script(kLiveLua, {Live()}, {"count"});
    if (!r) return r.error();
    return SizeOf(r->get());
  }

  // A count script's answer.
  Result<size_t> SizeOf(const redisReply* rep) {
    if (rep->type != REDIS_REPLY_INTEGER || rep->integer < 0) {
      return Failed(Error("count: the store's answer is malformed"));
    }
    return static_cast<size_t>(rep->integer);
  }

  std::string Live() const { return pool_.Config().prefix + "live"; }
  std::string OwnPrefix() const { return pool_.Config().prefix + "own:"; }

 private:
  std::string channel() const { return RedisChannel(pool_.Config()); }

  Result<ReplyPtr> call(const std::vector<std::string>& args) {
    auto r = pool_.Call(args);
    if (!r) return Failed(r.error());
    return r;
  }

  // EVALSHA, loading the script with EVAL when the server does not know it.
  Result<ReplyPtr> script(const std::string& body, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) {
    auto r = pool_.Call(scriptCommand(body, keys, args));
    if (!r && noScript(r.error())) r = pool_.Call(scriptCommand(body, keys, args, true));
    if (!r) return Failed(r.error());
    return r;
  }

  static Result<std::vector<Endpoint>> parseBlob(std::string_view blob) {
    auto j = ParseJSON(blob);
    if (!j) return j.error();
    const Json* p = j->is_object() ? Member(*j, "p") : nullptr;
    if (!p || !(p->is_array() || (p->is_object() && p->empty()))) return Error("no peer list");
    std::vector<Endpoint> out;
    for (const Json& item : *p) {
      auto rec = item.is_object() ? GetString(item, "r", "peer") : Result<std::optional<std::string>>(std::nullopt);
      auto v = item.is_object() ? GetString(item, "v", "peer") : Result<std::optional<std::string>>(std::nullopt);
      if (!rec || !*rec || !v || !*v) return Error("a peer entry without record or version");
      auto parsed = ParseJSON(**rec);
      if (!parsed) return parsed.error();
      auto ep = rendezvous::parseEndpoint(*parsed);
      if (!ep) return ep.error();
      const std::string& vs = **v;
      auto [ptr, ec] = std::from_chars(vs.data(), vs.data() + vs.size(), ep->Version);
      if (ec != std::errc() || ptr != vs.data() + vs.size()) return Error("a version that is not a number");
      out.push_back(std::move(*ep));
    }
    return out;
  }

  RedisPool pool_;
  const StoreLimits limits_;
  LogFunc log_;
  std::mutex logMu_;
  TimePoint lastLog_{};
};

// One worker's way to the store: its own connection on its io_context.
class RedisLane final : public StoreLane {
 public:
  RedisLane(boost::asio::io_context& io, RedisStore& store) : store_(store), conn_(io, store.Config()) {}

  void Put(const PutRequest& req, TimePoint, std::function<void(PutResult)> done) override {
    script(kPublishLua, store_.PublishKeys(req), store_.PublishArgs(req),
           [this, done = std::move(done)](Result<const redisReply*> r) {
             done(store_.PutResultOf(r ? *r : nullptr));
           });
  }

  void Peers(const std::string& token, TimePoint,
             std::function<void(Result<std::vector<Endpoint>>)> done) override {
    conn_.Call({"GET", store_.Key(token)}, [this, token, done = std::move(done)](Result<const redisReply*> r) {
      if (!r) return done(store_.Failed(r.error()));
      if (!RedisStore::IsBlob(*r)) return done(store_.PeersOf(*r));
      // Polls read the same record again and again: its parse is kept
      // while the stored bytes stay the same.
      const std::string_view blob((*r)->str, (*r)->len);
      if (auto it = parsed_.find(token); it != parsed_.end() && it->second.first == blob) {
        return done(it->second.second);
      }
      auto peers = store_.PeersOf(*r);
      if (peers) {
        if (parsed_.size() >= kParsedMax) parsed_.clear();
        parsed_[token] = {std::string(blob), *peers};
      }
      done(std::move(peers));
    });
  }

  void Touch(const std::string& token, TimePoint, std::function<void(Error)> done) override {
    script(kTouchLua, store_.TouchKeys(token), store_.TouchArgs(token),
           [done = std::move(done)](Result<const redisReply*> r) { done(r ? Error() : r.error()); });
  }

  void Size(std::function<void(Result<size_t>)> done) override {
    script(kLiveLua, {store_.Live()}, {"count"}, [this, done = std::move(done)](Result<const redisReply*> r) {
      if (!r) return done(r.error());
      done(store_.SizeOf(*r));
    });
  }

  void Sweep(TimePoint, std::function<void(size_t)> done) override {
    script(kLiveLua, {store_.Live()}, {"sweep"}, [done = std::move(done)](Result<const redisReply*> r) {
      done(r ? RedisStore::Swept(*r) : 0);
    });
  }

 private:
  // EVALSHA, then EVAL when the server does not know the script yet.
  void script(const std::string& body, std::vector<std::string> keys, std::vector<std::string> args,
              AsyncRedis::Done done) {
    auto cmd = scriptCommand(body, keys, args);
    conn_.Call(cmd, [this, &body, keys = std::move(keys), args = std::move(args),
                     done = std::move(done)](Result<const redisReply*> r) mutable {
      if (r || !noScript(r.error())) return finish(std::move(r), done);
      conn_.Call(scriptCommand(body, keys, args, true),
                 [this, done = std::move(done)](Result<const redisReply*> again) { finish(std::move(again), done); });
    });
  }

  void finish(Result<const redisReply*> r, const AsyncRedis::Done& done) {
    if (!r) return done(store_.Failed(r.error()));
    done(r);
  }

  static constexpr size_t kParsedMax = 1024;

  RedisStore& store_;
  AsyncRedis conn_;
  std::unordered_map<std::string, std::pair<std::string, std::vector<Endpoint>>> parsed_;  // token: bytes, parse
};

std::unique_ptr<StoreLane> RedisStore::NewLane(boost::asio::io_context& io) {
  return std::make_unique<RedisLane>(io, *this);
}

}  // namespace

std::string RedisChannel(const RedisConfig& cfg) { return cfg.prefix + "published:" + std::to_string(cfg.db); }

std::unique_ptr<Store> NewRedisStore(const RedisConfig& cfg, const StoreLimits& limits, LogFunc log) {
  return std::make_unique<RedisStore>(cfg, limits, std::move(log));
}

}  // namespace wux::server
