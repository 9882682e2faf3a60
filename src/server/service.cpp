#include "server/service.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/netip.hpp"
#include "base/text.hpp"
#include "identity/identity.hpp"

namespace wux::server {

namespace rv = wux::rendezvous;

namespace {

// The largest version taken: above it, the stores' and JSON readers' double
// arithmetic would no longer hold it exactly. Any clock, however far ahead,
// stays far below (2^53 ms is some 285,000 years).
constexpr int64_t kMaxVersion = (int64_t{1} << 53) - 1;
// A write key a client chose: as long as one we make, or a little shorter.
constexpr size_t kWriteKeyMin = 16;
constexpr size_t kWriteKeyMax = 128;

Reply note(int status, std::string_view text) { return Reply{status, rv::encodeErrorNote(text), {}, {}}; }

int64_t wallMs(const Request& req) {
  if (req.nowMs != 0) return req.nowMs;
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string keyHash(std::string_view key) {
  auto d = identity::Sha256(key);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string newWriteKey() {
  uint8_t b[32];
  (void)identity::RandomBytes(b, sizeof b);
  return identity::base64RawURL(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

Error validateWriteKey(std::string_view key) {
  if (key.size() < kWriteKeyMin || key.size() > kWriteKeyMax) {
    return Errorf("write_key 长度必须在 {}..{} 之间,得到 {}", kWriteKeyMin, kWriteKeyMax, key.size());
  }
  for (size_t i = 0; i < key.size(); ++i) {
    if (!rv::isURLSafeByte(static_cast<unsigned char>(key[i]))) {
      return Errorf("write_key 只允许 A-Z a-z 0-9 - _(第 {} 字节非法)", i);
    }
  }
  return {};
}

// A whole decimal number above zero; huge values saturate.
std::optional<int64_t> positive(std::string_view v) {
  if (v.empty() || v.size() > 18) {
    if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return INT64_MAX;
    }
    return std::nullopt;
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n <= 0 || v[0] == '+') return std::nullopt;
  return n;
}

// The poller's own record is held under the token.
bool registered(const std::vector<Endpoint>& peers, const std::string& self) {
  return std::any_of(peers.begin(), peers.end(), [&](const Endpoint& ep) { return ep.PeerID == self; });
}

// A record the asker could use and has not used yet: another peer's, newer
// than the one it used. An asker that proves its own records (its record
// carries a MAC, or it names a version it used, which only such clients
// do) never uses one without a proof, so that is no news to it: a
// stranger's record does not end every hold at once.
bool hasNews(const std::vector<Endpoint>& peers, const Hold& h) {
  bool proves = h.since != 0;
  for (const Endpoint& ep : peers) proves = proves || (ep.PeerID == h.self && !ep.MAC.empty());
  for (const Endpoint& ep : peers) {
    if (ep.PeerID == h.self || (proves && ep.MAC.empty())) continue;
    if (h.since == 0 || ep.Version > h.since) return true;
  }
  return false;
}

using Records = std::vector<std::vector<Endpoint>>;

// The records under each token, read at once; done gets them in order, or
// the first failure. Runs on the lane's thread.
void readTokens(StoreLane& lane, const std::vector<rv::WatchItem>& items, TimePoint now,
                std::function<void(Result<Records>)> done) {
  struct State {
    Records got;
    size_t left;
    Error err;
    std::function<void(Result<Records>)> done;
  };
  auto st = std::make_shared<State>(State{Records(items.size()), items.size(), {}, std::move(done)});
  for (size_t i = 0; i < items.size(); ++i) {
    lane.Peers(items[i].Token, now, [st, i](Result<std::vector<Endpoint>> r) {
      if (r) {
        st->got[i] = std::move(*r);
      } else if (!st->err) {
        st->err = r.error();
      }
      if (--st->left == 0) st->err ? st->done(st->err) : st->done(std::move(st->got));
    });
  }
}

// Renews every token of a watch; done gets the first failure, if any.
void touchTokens(StoreLane& lane, const std::vector<rv::WatchItem>& items, TimePoint now,
                 std::function<void(Error)> done) {
  struct State {
    size_t left;
    Error err;
    std::function<void(Error)> done;
  };
  auto st = std::make_shared<State>(State{items.size(), {}, std::move(done)});
  for (const rv::WatchItem& it : items) {
    lane.Touch(it.Token, now, [st](Error e) {
      if (e && !st->err) st->err = e;
      if (--st->left == 0) st->done(st->err);
    });
  }
}

// What a watch has to say: the tokens with a record of another peer newer
// than the item's since, and (withLost) those without the asker's own.
rv::watchResponse watchNews(const std::vector<rv::WatchItem>& items, const Records& peers, const std::string& self,
                            bool withLost) {
  rv::watchResponse out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (withLost && !registered(peers[i], self)) out.Unregistered.push_back(items[i].Token);
    if (!hasNews(peers[i], Hold{"", self, items[i].Since, {}, {}})) continue;
    rv::WatchNews n{items[i].Token, {}};
    for (const Endpoint& ep : peers[i])
      if (ep.PeerID != self) n.Records.push_back(ep);
    out.News.push_back(std::move(n));
  }
  return out;
}

Reply watchReply(const rv::watchResponse& r, bool held) {
  Reply out{200, rv::encodeWatchResponse(r), {}, {}};
  if (held) out.headers.emplace_back(kHeldHeader, "1");
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> Hold::Tokens() const {
  if (watch.empty()) return {token};
  std::vector<std::string> out;
  for (const rv::WatchItem& it : watch) out.push_back(it.Token);
  return out;
}

Hold Hold::Only(size_t i) const {
  if (watch.empty()) return *this;
  Hold h = *this;
  h.watch = {watch.at(i)};
  return h;
}

bool IsWatchPath(std::string_view path) {
  constexpr std::string_view kTail = "/api/rv/watch";
  return path.size() >= kTail.size() && path.substr(path.size() - kTail.size()) == kTail;
}

bool IsRVPath(std::string_view path) {
  constexpr std::string_view kTail = "/api/rv";
  return path.size() >= kTail.size() && path.substr(path.size() - kTail.size()) == kTail;
}

std::string ClientKey(const sockaddr* sa) {
  if (!sa) return "";
  return ClientKey(AddrPort::FromSockaddr(sa).addr());
}

std::string ClientKey(const Addr& addr) {
  const Addr a = addr.Unmap();
  if (a.Is6()) return Prefix(a.WithZone(""), 64).Masked().String();
  return a.String();
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

PollQuery ParsePollQuery(std::string_view query) {
  PollQuery q;
  int waits = 0, sinces = 0;
  std::optional<int64_t> wait, since;
  for (const std::string& part : Split(query, '&')) {
    const auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = PercentDecode(std::string_view(part).substr(0, eq));
    std::string value = PercentDecode(std::string_view(part).substr(eq + 1));
    if (key == "self" && !q.self) {
      q.self = std::move(value);
    } else if (key == "token" && !q.token) {
      q.token = std::move(value);
    } else if (key == "wait") {
      ++waits;
      wait = positive(value);
    } else if (key == "since") {
      ++sinces;
      since = positive(value);
    }
  }
  if (waits == 1 && wait) {
    // Seconds, held to a day so that the conversion cannot overflow.
    q.wait = std::chrono::seconds(std::min<int64_t>(*wait, 86400));
  }
  if (sinces == 1 && since) q.since = *since;
  return q;
}

Service::Service(const Limits& limits, std::unique_ptr<Store> store, std::optional<TurnIssuer> turn)
    : limits_(limits),
      store_(std::move(store)),
      blocking_(NewBlockingLane(*store_)),
      turn_(std::move(turn)),
      rate_(limits.rate, limits.burst) {}

void Service::Handle(const Request& req, StoreLane& lane, ReplyFunc done) {
  const bool read = req.method == "GET" || req.method == "HEAD";
  if (req.path == "/healthz") {
    if (!read) return done(Reply{405, rv::encodeErrorNote("不支持的方法"), {{"Allow", "GET, HEAD"}}, {}});
    return done(Reply{200, R"({"ok":true})", {}, {}});
  }
  if (!rate_.Allow(req.client, req.now)) {
    return done(Reply{429, rv::encodeErrorNote("请求过于频繁,请稍后再试"), {{"Retry-After", "1"}}, {}});
  }
  if (IsWatchPath(req.path)) {
    if (req.method == "POST") return watch(req, lane, std::move(done));
    return done(Reply{405, rv::encodeErrorNote("不支持的方法"), {{"Allow", "POST"}}, {}});
  }
  if (!IsRVPath(req.path)) return done(note(404, "未知路径"));
  if (req.method == "POST") return publish(req, lane, std::move(done));
  if (read) return poll(req, lane, std::move(done));
  done(Reply{405, rv::encodeErrorNote("不支持的方法"), {{"Allow", "GET, HEAD, POST"}}, {}});
}

Reply Service::Handle(const Request& req) {
  Reply out;
  Handle(req, *blocking_, [&](Reply r) { out = std::move(r); });
  return out;
}

void Service::publish(const Request& req, StoreLane& lane, ReplyFunc done) {
  if (req.bodyTooLarge || req.body.size() > limits_.maxBody) {
    return done(note(413, fmt::format("请求体超过 {} 字节", limits_.maxBody)));
  }
  auto r = rv::parsePublishRequest(req.body);
  if (!r) return done(note(400, fmt::format("请求体不是合法的发布请求: {}", r.error())));
  if (Error e = rv::validateToken(r->Token)) return done(note(400, e.text()));
  if (Error e = rv::validateEndpoint(r->endpoint)) return done(note(400, e.text()));
  // The peer id must be the fingerprint of the key it comes with, so that
  // nobody can publish under another peer's id.
  auto key = identity::ParseKey(r->endpoint.PubKey);
  if (!key) {
    return done(note(400, fmt::format("{}: pub_key 不是公钥: {}", rv::ErrInvalidEndpoint.text, key.error())));
  }
  if (key->Fingerprint() != r->endpoint.PeerID) {
    return done(note(400, fmt::format("{}: peer_id 不是 pub_key 的指纹", rv::ErrInvalidEndpoint.text)));
  }
  // A version is the publisher's clock in ms, and the MAC covers it: it is
  // stored as given, however far ahead of ours (the rule that versions rise
  // is what keeps them in order), only bounded so that it stays exact.
  if (r->endpoint.Version > kMaxVersion) {
    return done(note(400, fmt::format("{}: version 超出范围(最大 {})", rv::ErrInvalidEndpoint.text, kMaxVersion)));
  }
  if (!r->WriteKey.empty()) {
    if (Error e = validateWriteKey(r->WriteKey)) return done(note(400, e.text()));
  }
  const int64_t nowMs = wallMs(req);
  // A client names its own write key from its first publish on, so a lost
  // answer or a token made again loses nothing; one that names none gets
  // one made here, once, in the answer that creates its record.
  std::string offered = r->WriteKey.empty() ? newWriteKey() : std::string();
  const std::string presented = r->WriteKey.empty() ? "" : keyHash(r->WriteKey);
  PutRequest put{r->Token, std::move(r->endpoint), presented, presented.empty() ? keyHash(offered) : presented,
                 nowMs, req.client};
  lane.Put(put, req.now,
           [this, token = put.token, offered = std::move(offered), nowMs, done = std::move(done)](PutResult got) {
             done(published(got, token, offered, nowMs));
           });
}

Reply Service::published(const PutResult& got, const std::string& token, const std::string& offered,
                         int64_t nowMs) {
  rv::publishResponse out{true, "", "", std::nullopt};
  switch (got.status) {
    case PutStatus::Created:
      out.WriteKey = offered;
      [[fallthrough]];
    case PutStatus::Updated:
      hub_.Notify(token);
      [[fallthrough]];
    case PutStatus::Unchanged:
      // Relay credentials only to a publisher that holds its write key under
      // a token where another peer waits: nobody gets a relay by making up
      // a token, nor by repeating a record seen in a poll. Fresh ones in
      // every such answer: a TURN server checks their expiry only when an
      // allocation is made.
      if (turn_ && got.keyHeld && got.othersHere) out.Turn = turn_->Issue(nowMs / 1000, token);
      return Reply{200, rv::encodePublishResponse(out), {}, {}};
    case PutStatus::TooManyPeers:
      return note(409, fmt::format("该 token 下已有 {} 个不同的 peer_id", limits_.store.maxPeers));
    case PutStatus::WriteKeyMismatch:
      return note(403, "write key mismatch");
    case PutStatus::StaleVersion:
      return note(409, "stale version");
    case PutStatus::TooManyTokens:
      return Reply{503, rv::encodeErrorNote("服务繁忙:活跃 token 过多,请稍后再试"), {{"Retry-After", "30"}}, {}};
    case PutStatus::StoreFull:
      return Reply{503, rv::encodeErrorNote("服务繁忙:存储已满,请稍后再试"), {{"Retry-After", "30"}}, {}};
    case PutStatus::ClientQuota:
      return Reply{429,
                   rv::encodeErrorNote(fmt::format("这个地址的活跃 token 已达 {} 个,请稍后再试",
                                                   limits_.store.maxTokensPerClient)),
                   {{"Retry-After", "60"}},
                   {}};
    case PutStatus::Unavailable:
      break;
  }
  return unavailable();
}

void Service::poll(const Request& req, StoreLane& lane, ReplyFunc done) {
  PollQuery q = ParsePollQuery(req.query);
  if (!q.token) return done(note(400, "缺少 token 参数"));
  if (Error e = rv::validateToken(*q.token)) return done(note(400, e.text()));
  if (!q.self) return done(note(400, "缺少 self 参数"));
  if (Error e = rv::validatePeerID(*q.self)) return done(note(400, fmt::format("self {}", e)));
  Hold h{std::move(*q.token), std::move(*q.self), q.since, std::min(q.wait.value_or(Duration::zero()), limits_.maxWait)};
  const std::string token = h.token;
  const TimePoint now = req.now;
  lane.Peers(token, now, [this, &lane, h = std::move(h), now, done = std::move(done)](auto peers) mutable {
    if (!peers) return done(unavailable());
    if (h.bound <= Duration::zero() || hasNews(*peers, h)) return done(answer(std::move(peers), h.self, false));
    // Holding keeps a live pairing's token from expiring under it.
    const std::string token = h.token;
    lane.Touch(token, now, [this, h = std::move(h), done = std::move(done)](Error e) mutable {
      if (e) return done(unavailable());
      Reply r;
      r.hold = std::move(h);
      done(std::move(r));
    });
  });
}

void Service::watch(const Request& req, StoreLane& lane, ReplyFunc done) {
  if (req.bodyTooLarge || req.body.size() > limits_.maxBody) {
    return done(note(413, fmt::format("请求体超过 {} 字节", limits_.maxBody)));
  }
  auto r = rv::parseWatchRequest(req.body);
  if (!r) return done(note(400, fmt::format("请求体不是合法的 watch 请求: {}", r.error())));
  if (Error e = rv::validateWatch(*r, limits_.maxWatch)) return done(note(400, e.text()));
  Hold h{"", r->Self, 0, Duration::zero(), std::move(r->Items)};
  if (r->Wait > 0) h.bound = std::min<Duration>(std::chrono::seconds(std::min<int64_t>(r->Wait, 86400)), limits_.maxWait);
  const TimePoint now = req.now;
  auto items = h.watch;
  readTokens(lane, items, now, [this, &lane, h = std::move(h), now, done = std::move(done)](auto peers) mutable {
    if (!peers) return done(unavailable());
    rv::watchResponse news = watchNews(h.watch, *peers, h.self, true);
    if (h.bound <= Duration::zero() || !news.News.empty() || !news.Unregistered.empty())
      return done(watchReply(news, false));
    // Holding keeps the friends' doors from expiring while nobody comes.
    auto items = h.watch;
    touchTokens(lane, items, now, [this, h = std::move(h), done = std::move(done)](Error e) mutable {
      if (e) return done(unavailable());
      Reply r;
      r.hold = std::move(h);
      done(std::move(r));
    });
  });
}

void Service::checkWatch(const Hold& h, TimePoint now, StoreLane& lane,
                         std::function<void(std::optional<Reply>)> done) {
  readTokens(lane, h.watch, now, [this, items = h.watch, self = h.self, done = std::move(done)](auto peers) {
    if (!peers) return done(unavailable());
    rv::watchResponse news = watchNews(items, *peers, self, false);
    if (news.News.empty()) return done(std::nullopt);
    done(watchReply(news, true));
  });
}

void Service::Check(const Hold& h, TimePoint now, StoreLane& lane, std::function<void(std::optional<Reply>)> done) {
  if (!h.watch.empty()) return checkWatch(h, now, lane, std::move(done));
  lane.Peers(h.token, now, [this, since = h.since, self = h.self, done = std::move(done)](auto peers) {
    if (!peers) return done(unavailable());
    if (!hasNews(*peers, Hold{"", self, since, {}})) return done(std::nullopt);
    done(answer(std::move(peers), self, true));
  });
}

void Service::Finish(const Hold& h, TimePoint now, bool held, StoreLane& lane, ReplyFunc done) {
  // A watch that ends without news says so; its next request reads again.
  if (!h.watch.empty()) return done(watchReply({}, held));
  lane.Peers(h.token, now, [this, self = h.self, held, done = std::move(done)](auto peers) {
    done(answer(std::move(peers), self, held));
  });
}

std::optional<Reply> Service::Check(const Hold& h, TimePoint now) {
  std::optional<Reply> out;
  Check(h, now, *blocking_, [&](std::optional<Reply> r) { out = std::move(r); });
  return out;
}

Reply Service::Finish(const Hold& h, TimePoint now, bool held) {
  Reply out;
  Finish(h, now, held, *blocking_, [&](Reply r) { out = std::move(r); });
  return out;
}

Reply Service::unavailable() {
  metrics_.StoreError();
  return Reply{503, rv::encodeErrorNote("服务暂时不可用:存储没有应答,请稍后再试"), {{"Retry-After", "1"}}, {}};
}

Reply Service::answer(Result<std::vector<Endpoint>> peers, const std::string& self, bool held) {
  if (!peers) return unavailable();
  rv::awaitResponse out;
  // A poller whose own record is gone (a restart with a memory store, an
  // expired token) is told so, and publishes again.
  if (!registered(*peers, self)) out.Registered = false;
  for (Endpoint& ep : *peers) {
    if (ep.PeerID == self) continue;
    if (!out.Endpoint) {
      out.Ready = true;
      out.Endpoint = std::move(ep);
    } else {
      out.Others.push_back(std::move(ep));
    }
  }
  Reply r{200, rv::encodeAwaitResponse(out), {}, {}};
  if (held) r.headers.emplace_back(kHeldHeader, "1");
  return r;
}

}  // namespace wux::server
