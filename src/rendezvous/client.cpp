#include "rendezvous/client.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/loop.hpp"
#include "base/netip.hpp"
#include "base/text.hpp"
#include "identity/identity.hpp"

namespace wux::rendezvous {

namespace {

constexpr size_t kWriteKeyMax = 128;  // bytes of a write key we keep and send back
constexpr size_t kMaxOthers = 32;     // further records looked at in one answer

// Marks an error as worth retrying; package-private so only this file can
// make one.
const Kind kTransient{"transient"};

// A write key of our own for a pairing: 32 random bytes, base64url.
std::string newWriteKey() {
  uint8_t b[32];
  randombytes_buf(b, sizeof b);
  std::string key = identity::base64RawURL(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  sodium_memzero(b, sizeof b);
  return key;
}

double defaultJitter() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

struct Url {
  CURLU* h = curl_url();
  ~Url() { curl_url_cleanup(h); }
  Url() = default;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  CURLUcode get(CURLUPart part, std::string& out, unsigned flags = 0) const {
    char* p = nullptr;
    CURLUcode rc = curl_url_get(h, part, &p, flags);
    if (rc == CURLUE_OK) out = p;
    curl_free(p);
    return rc;
  }
};

bool hasScheme(std::string_view s) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

bool isLoopbackHost(std::string host) {
  if (ToLower(host) == "localhost") return true;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto a = ParseAddr(host);
  return a && a->IsLoopback();
}

}  // namespace

Client::~Client() = default;

Error transient(Error err) { return Error::Marked(kTransient, std::move(err)); }

bool retryable(const Error& err) { return Is(err, kTransient); }

namespace {
// A failed request is worth another try unless the service's certificate
// failed to verify: it would fail the same way again.
Error retryUnlessFinal(Error err) { return Is(err, ErrCertificate) ? err : transient(std::move(err)); }
}  // namespace

Error checkStatus(long status, std::string_view body) {
  if (status >= 200 && status <= 299) return {};
  if (status == 429 || status >= 500) {
    return transient(Errorf("wux: 会合服务暂时不可用: HTTP {}{}", status, serverNote(body)));
  }
  return Errorf("{}: HTTP {}{}", W(ErrRejected), status, serverNote(body));
}

Error awaitAborted(const Error& cause, const Error& last) {
  if (last && !Is(last, ErrPeerNotReady)) {
    return Errorf("wux: 等待对端中止(最后一次错误:{}): {} ({})", last, W(ErrPeerNotReady), W(cause));
  }
  return Errorf("wux: 等待对端中止,对端始终没有发布地址: {} ({})", W(ErrPeerNotReady), W(cause));
}

namespace {

// The normalised base URL, or the error every call then fails with.
Result<std::string> parseBase(const std::string& baseURL, std::string& hostOut) {
  std::string text = TrimRight(TrimSpace(baseURL), '/');
  if (text.empty()) return Error("wux: 会合服务地址为空");
  if (!hasScheme(text)) return Errorf("wux: 会合服务地址必须是 http 或 https,得到 {}", Quote(""));
  Url u;
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST || rc == CURLUE_BAD_SLASHES) {
    // "http:" or "http:/x": a scheme but no authority part.
    std::string scheme = ToLower(text.substr(0, text.find(':')));
    return scheme == "http" || scheme == "https" ? Error("wux: 会合服务地址缺少主机名")
                                                 : Errorf("wux: 会合服务地址必须是 http 或 https,得到 {}", Quote(scheme));
  }
  if (rc != CURLUE_OK) return Errorf("wux: 会合服务地址无法解析: {}", W(Error(curl_url_strerror(rc))));
  std::string scheme, host;
  (void)u.get(CURLUPART_SCHEME, scheme);
  scheme = ToLower(scheme);
  if (scheme != "http" && scheme != "https") {
    return Errorf("wux: 会合服务地址必须是 http 或 https,得到 {}", Quote(scheme));
  }
  if (u.get(CURLUPART_HOST, host) != CURLUE_OK || host.empty()) return Error("wux: 会合服务地址缺少主机名");
  curl_url_set(u.h, CURLUPART_SCHEME, scheme.c_str(), 0);
  curl_url_set(u.h, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
  std::string base;
  (void)u.get(CURLUPART_URL, base);
  hostOut = host;
  return base;
}

}  // namespace

// Reads the options and the base URL; returns the base's host ("" when the
// base is unusable).
std::string httpClient::setUp(const std::string& baseURL) {
  if (opts_.timeout < std::chrono::nanoseconds(1)) opts_.timeout = kRequestTimeout;
  if (!opts_.jitter) opts_.jitter = defaultJitter;
  pollBase = opts_.pollBase;
  pollMax = opts_.pollMax;
  retryBase = opts_.retryBase;
  jitter = opts_.jitter;
  std::string host;
  if (auto b = parseBase(baseURL, host)) {
    base_ = std::move(*b);
  } else {
    baseErr_ = b.error();
  }
  // Plain http shows the token and the endpoints to the whole path: only
  // for this machine itself, unless the caller allows it.
  if (!baseErr_ && HasPrefix(base_, "http://") && !isLoopbackHost(host) && !opts_.allowHTTP) {
    base_.clear();
    baseErr_ = Error(ErrPlainHTTP);
  }
  return host;
}

httpClient::httpClient(const std::string& baseURL, Options opts, std::shared_ptr<transport> shared)
    : opts_(std::move(opts)) {
  (void)setUp(baseURL);
  http_ = std::move(shared);
  ownsTransport_ = false;
}

httpClient::httpClient(const std::string& baseURL, Options opts) : opts_(std::move(opts)) {
  const std::string host = setUp(baseURL);
  transportOptions t;
  t.timeout = opts_.timeout;
  // Like browsers and Go's proxy rules: loopback never goes via a proxy.
  t.noProxy = !host.empty() && isLoopbackHost(host);
  t.resolve = opts_.resolve;
  t.bindTo = opts_.bindTo;
  http_ = std::make_shared<transport>(std::move(t));
}

void httpClient::PinAddresses(std::vector<std::string> resolve) {
  opts_.resolve = resolve;
  if (http_) http_->setResolve(std::move(resolve));
}

httpClient::~httpClient() {
  if (opts_.auth) sodium_memzero(opts_.auth->Key.data(), opts_.auth->Key.size());
  sodium_memzero(writeKey_.data(), writeKey_.size());
}

Error httpClient::usable() const {
  if (closed_.load()) return Error(ErrClosed);
  return baseErr_;
}

Result<std::string> httpClient::rvURL(const std::vector<std::pair<std::string, std::string>>& query,
                                      std::string_view suffix) const {
  if (baseErr_) return baseErr_;
  Url u;
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base_.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc));
  }
  std::string path;
  (void)u.get(CURLUPART_PATH, path);
  path = TrimRight(path, '/') + "/api/rv" + std::string(suffix);
  curl_url_set(u.h, CURLUPART_PATH, path.c_str(), 0);
  curl_url_set(u.h, CURLUPART_QUERY, nullptr, 0);
  for (const auto& [k, v] : query) {
    std::string kv = k + "=" + v;
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_QUERY, kv.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
        rc != CURLUE_OK) {
      return Error(curl_url_strerror(rc));
    }
  }
  std::string out;
  if (CURLUcode rc = u.get(CURLUPART_URL, out); rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return out;
}

Duration httpClient::delay(Duration base, int attempt, Duration cap, double factor) const {
  const double c = static_cast<double>(cap.count());
  double d = static_cast<double>(base.count());
  for (int i = 0; i < attempt; ++i) {
    if (d >= c) break;
    d *= factor;
  }
  d = std::min(d, c);
  d *= 0.8 + 0.4 * jitter();
  Duration r = std::min(Duration(static_cast<Duration::rep>(d)), cap);
  if (r <= Duration::zero()) r = std::chrono::milliseconds(1);
  return r;
}

Result<publishResponse> httpClient::publishAnswer(Result<httpAnswer> ans) {
  if (!ans) return retryUnlessFinal(Errorf("wux: 发布请求失败: {}", W(ans.error())));
  if (Error e = checkStatus(ans->status, ans->body)) return e;
  if (ans->readErr) return transient(Errorf("wux: 读取发布响应失败: {}", W(ans->readErr)));
  if (TrimSpace(ans->body).empty()) return publishResponse{};
  auto r = parsePublishResponse(ans->body);
  if (!r) return Errorf("{}: POST /api/rv: {}", W(ErrBadResponse), clip(r.error().text()));
  if (!r->Error.empty()) return Errorf("{}: {}", W(ErrRejected), clip(r->Error));
  return r;
}

// Builds what goes on the wire: with authentication, the next version and
// the MAC over the record; always the pairing's write key.
publishRequest httpClient::prepare(const std::string& token, const Endpoint& ep) {
  std::lock_guard lk(mu_);
  startPairing(token);
  publishRequest req{token, ep, writeKey_};
  lastRecord_ = ep;
  lastPublished_ = Clock::now();
  if (opts_.auth) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ownVersion_ = std::max(ownVersion_ + 1, now);
    req.endpoint.Version = ownVersion_;
    req.endpoint.MAC.clear();
    req.endpoint.MAC = recordMAC(opts_.auth->Key, token, opts_.auth->Self, req.endpoint);
  }
  return req;
}

void httpClient::startPairing(const std::string& token) {
  if (token == token_) return;
  token_ = token;
  // Chosen here (or given by the caller, whose record must stay writable
  // across runs) and sent from the first publish on: a lost answer, or a
  // token the service made again (a restart, an expiry), loses nothing.
  writeKey_ = opts_.writeKey.empty() ? newWriteKey() : opts_.writeKey;
  peerID_.clear();
  peerVersion_ = 0;
}

void httpClient::keepWriteKey(const std::string& token, const std::string& key) {
  // A service that makes keys itself (an older one) hands one out when it
  // creates our record: that one counts there from then on. Only a sane
  // one: it is sent back as is.
  if (key.empty() || key.size() > kWriteKeyMax) return;
  for (char c : key) {
    if (!isURLSafeByte(static_cast<unsigned char>(c))) return;
  }
  std::lock_guard lk(mu_);
  if (token == token_) writeKey_ = key;
}

Result<Endpoint> httpClient::pollAnswer(Result<httpAnswer> ans, const std::string& token, const std::string& self,
                                        bool& unregistered) {
  unregistered = false;
  if (!ans) return retryUnlessFinal(Errorf("wux: 查询对端失败: {}", W(ans.error())));
  if (Error e = checkStatus(ans->status, ans->body)) return e;
  if (ans->readErr) return transient(Errorf("wux: 读取查询响应失败: {}", W(ans->readErr)));
  if (TrimSpace(ans->body).empty()) return ErrPeerNotReady;
  auto r = parseAwaitResponse(ans->body);
  if (!r) return Errorf("{}: GET /api/rv: {}", W(ErrBadResponse), clip(r.error().text()));
  if (!r->Error.empty()) return Errorf("{}: {}", W(ErrRejected), clip(r->Error));
  unregistered = r->Registered == false;
  if (!r->Ready || !r->Endpoint) return ErrPeerNotReady;
  if (opts_.auth) return pickProven(*r, token, self);
  if (r->Endpoint->PeerID.empty() || r->Endpoint->PeerID == self) return ErrPeerNotReady;
  auto clean = sanitizePeer(*r->Endpoint);
  if (!clean) return Errorf("{}: 对端 endpoint 不可用: {}", W(ErrBadResponse), clean.error());
  return clean;
}

Result<Endpoint> httpClient::pickProven(const awaitResponse& r, const std::string& token, const std::string& self) {
  std::lock_guard lk(mu_);
  startPairing(token);
  peerExpectation x;
  x.token = token;
  x.self = self;
  x.peerRole = otherRole(opts_.auth->Self);
  x.key = &opts_.auth->Key;
  x.pubKey = opts_.auth->PeerPubKey;
  x.peerID = peerID_;
  x.after = peerVersion_;
  bool unproven = false;
  Endpoint clean;
  auto use = [&](const Endpoint& rec) {
    switch (judgeRecord(x, rec, &clean)) {
      case recordVerdict::Use:
        return true;
      case recordVerdict::Unproven:
        unproven = true;
        return false;
      case recordVerdict::Ignore:
        return false;
    }
    return false;
  };
  bool found = use(*r.Endpoint);
  for (size_t i = 0; !found && i < r.Others.size() && i < kMaxOthers; ++i) found = use(r.Others[i]);
  if (found) {
    peerID_ = clean.PeerID;
    peerVersion_ = clean.Version;
    return clean;
  }
  if (unproven) return Error(ErrPeerUnproven);
  return ErrPeerNotReady;
}

Result<Endpoint> httpClient::Take(const std::string& token, const std::string& self,
                                  const std::vector<Endpoint>& records) {
  if (records.empty()) return ErrPeerNotReady;
  awaitResponse r;
  r.Ready = true;
  r.Endpoint = records.front();
  r.Others.assign(records.begin() + 1, records.end());
  if (opts_.auth) return pickProven(r, token, self);
  for (const Endpoint& e : records) {
    if (e.PeerID.empty() || e.PeerID == self) continue;
    auto clean = sanitizePeer(e);
    if (!clean) return Errorf("{}: 对端 endpoint 不可用: {}", W(ErrBadResponse), clean.error());
    return clean;
  }
  return ErrPeerNotReady;
}

std::vector<std::pair<std::string, std::string>> httpClient::pollQuery(const std::string& token,
                                                                     const std::string& self) const {
  // Keys sorted by name; a service that does not hold polls ignores wait.
  std::vector<std::pair<std::string, std::string>> q{{"self", self}};
  {
    // Once a record of the other side was used, only a newer one is news.
    std::lock_guard lk(mu_);
    if (opts_.auth && token == token_ && peerVersion_ > 0) q.emplace_back("since", std::to_string(peerVersion_));
  }
  q.emplace_back("token", token);
  const auto wait = std::chrono::floor<std::chrono::seconds>(std::min(opts_.pollWait, opts_.timeout * 4 / 5));
  if (wait.count() > 0) q.emplace_back("wait", std::to_string(wait.count()));
  return q;
}

Operation::~Operation() = default;

// One publish with its retries: each attempt a transfer, each pause a timer.
class publishOp final : public Operation {
 public:
  publishOp(httpClient& c, std::string url, std::string body, std::string token, Client::PublishDone done)
      : c_(c), url_(std::move(url)), body_(std::move(body)), token_(std::move(token)), done_(std::move(done)) {}

  void Begin() { attempt(); }

  Error Aborted(const Error& cause) const override {
    if (pausing_) return Errorf("wux: 发布候选地址被中止(最后一次错误:{}): {}", last_, W(cause));
    return Errorf("wux: 发布请求中止: {}", W(cause));
  }

 private:
  void attempt() {
    pausing_ = false;
    ++k_;
    transfer_ = c_.http_->start("POST", url_, &body_, [this](Result<httpAnswer> a) { answered(std::move(a)); });
  }

  void answered(Result<httpAnswer> a) {
    auto r = c_.publishAnswer(std::move(a));
    if (r) {
      c_.keepWriteKey(token_, r->WriteKey);
      return end(Published{r->Turn});
    }
    if (!retryable(r.error())) return end(r.error());
    last_ = r.error();
    if (k_ >= kPublishAttempts) return end(Errorf("wux: 发布候选地址失败(共尝试 {} 次): {}", kPublishAttempts, W(last_)));
    const Duration d = c_.delay(c_.retryBase, k_ - 1, c_.pollMax, 2.0);
    if (c_.opts_.onPause) c_.opts_.onPause(d);
    pausing_ = true;
    timer_ = Loop::Current().After(d, [this] { attempt(); });
  }

  void end(Result<Published> r) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(r));  // may destroy this
  }

  httpClient& c_;
  std::string url_, body_, token_;
  Client::PublishDone done_;
  int k_ = 0;
  bool pausing_ = false;
  Error last_;
  std::unique_ptr<Transfer> transfer_;
  Loop::Handle timer_;
};

// The poll loop of Await: polls, pauses, and our record published again
// when the service says it lost it or it is due.
class awaitOp final : public Operation {
 public:
  awaitOp(httpClient& c, std::string url, std::string token, std::string self, Client::AwaitDone done)
      : c_(c), url_(std::move(url)), token_(std::move(token)), self_(std::move(self)), done_(std::move(done)) {}

  void Begin() {
    poll();
    armRepublish();
  }

  Error Aborted(const Error& cause) const override {
    // A record that cannot prove itself may be a stranger's who holds the
    // token: it never ends the wait, but when the wait ends without the real
    // peer, it is the likely reason and the error says so.
    Error e = awaitAborted(cause, prev_);
    return unproven_ ? Errorf("{}: {}", W(ErrPeerUnproven), W(e)) : e;
  }

 private:
  void poll() {
    started_ = Clock::now();
    transfer_ = c_.http_->start("GET", url_, nullptr, [this](Result<httpAnswer> a) { answered(std::move(a)); });
  }

  void pause(Duration d) {
    if (c_.opts_.onPause) c_.opts_.onPause(d);
    timer_ = Loop::Current().After(d, [this] { poll(); });
  }

  void answered(Result<httpAnswer> a) {
    const bool held = a && a->held;
    bool unregistered = false;
    auto r = c_.pollAnswer(std::move(a), token_, self_, unregistered);
    if (unregistered) republish();
    if (r) return end(std::move(r));
    Error err = r.error();
    if (Is(err, ErrPeerUnproven)) {
      if (!unproven_ && c_.opts_.onUnproven) c_.opts_.onUnproven();
      unproven_ = true;
      err = Error(ErrPeerNotReady);
    }
    if (Is(err, ErrPeerNotReady)) {
      malformed_ = 0;
    } else if (Is(err, ErrBadResponse)) {
      if (++malformed_ >= kMaxMalformed) {
        return end(Errorf("wux: 连续 {} 次收到畸形响应,放弃等待: {}", kMaxMalformed, W(err)));
      }
    } else if (retryable(err)) {
      malformed_ = 0;
    } else {
      return end(err);
    }
    prev_ = err;
    // The service held the poll until its bound, or until a record that is
    // no use to us came: ask again at once, but never more than a few times
    // a second (a service that claims to hold and answers at once cannot
    // make the client spin). An answer that was not held backs off.
    if (held && Is(err, ErrPeerNotReady)) {
      const Duration spent = Clock::now() - started_;
      if (spent < kHeldFloor) return pause(kHeldFloor);
      return poll();
    }
    pause(c_.delay(c_.pollBase, cycle_++, c_.pollMax, 1.5));
  }

  // Our last record again, with a newer version; its answer changes
  // nothing of the wait (a failed one is tried at the next occasion).
  void republish() {
    if (republishing_) return;
    auto rec = c_.lastRecord(token_);
    if (!rec) return;
    republishing_ = c_.StartPublish(token_, *rec, [this](Result<Published>) { republishing_.reset(); });
  }

  // A publish (ours or the caller's) puts the next one a whole period off.
  void armRepublish() {
    const Duration every = c_.opts_.republish;
    if (every <= Duration::zero()) return;
    const Duration check = std::max<Duration>(every / 8, std::chrono::milliseconds(10));
    republishTimer_ = Loop::Current().Every(check, [this, every] {
      if (Clock::now() >= c_.lastPublished() + every) republish();
    });
  }

  void end(Result<Endpoint> r) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(r));  // may destroy this
  }

  httpClient& c_;
  std::string url_, token_, self_;
  Client::AwaitDone done_;
  int cycle_ = 0, malformed_ = 0;
  bool unproven_ = false;
  Error prev_;
  TimePoint started_{};
  std::unique_ptr<Transfer> transfer_;
  Loop::Handle timer_, republishTimer_;
  Op republishing_;
};

namespace {

// An operation that fails at once (from a loop callback, as any other end).
template <class T>
class failedOp final : public Operation {
 public:
  failedOp(Error err, std::function<void(Result<T>)> done) : err_(std::move(err)), done_(std::move(done)) {
    timer_ = Loop::Current().After(Duration::zero(), [this] {
      if (auto d = std::exchange(done_, nullptr)) d(err_);
    });
  }
  Error Aborted(const Error&) const override { return err_; }

 private:
  Error err_;
  std::function<void(Result<T>)> done_;
  Loop::Handle timer_;
};

}  // namespace

std::optional<Endpoint> httpClient::lastRecord(const std::string& token) const {
  std::lock_guard lk(mu_);
  if (token != token_) return std::nullopt;
  return lastRecord_;
}

TimePoint httpClient::lastPublished() const {
  std::lock_guard lk(mu_);
  return lastPublished_;
}

Op httpClient::StartPublish(const std::string& token, const Endpoint& ep, PublishDone done) {
  auto fail = [&](Error e) -> Op { return std::make_unique<failedOp<Published>>(std::move(e), std::move(done)); };
  if (Error e = usable()) return fail(e);
  if (Error e = validateToken(token)) return fail(e);
  if (Error e = validateEndpoint(ep)) return fail(e);
  auto url = rvURL({});
  if (!url) return fail(Errorf("wux: 构造发布请求失败: {}", W(url.error())));
  std::string body = encodePublishRequest(prepare(token, ep));
  auto op = std::make_unique<publishOp>(*this, std::move(*url), std::move(body), token, std::move(done));
  op->Begin();
  return op;
}

Op httpClient::StartAwait(const std::string& token, const std::string& self, AwaitDone done) {
  auto fail = [&](Error e) -> Op { return std::make_unique<failedOp<Endpoint>>(std::move(e), std::move(done)); };
  if (Error e = usable()) return fail(e);
  if (Error e = validateToken(token)) return fail(e);
  if (Error e = validatePeerID(self)) return fail(Errorf("{}: 自己的 peer_id {}", W(ErrInvalidEndpoint), e));
  auto url = rvURL(pollQuery(token, self));
  if (!url) return fail(Errorf("wux: 构造查询请求失败: {}", W(url.error())));
  auto op = std::make_unique<awaitOp>(*this, std::move(*url), token, self, std::move(done));
  op->Begin();
  return op;
}

// The blocking forms: the operation on the loop until it ends or ctx ends.
template <class T, class StartFn>
Result<T> waitFor(const Context& ctx, StartFn start) {
  if (Error e = ctx.Err()) {
    Op op = start([](Result<T>) {});
    return op->Aborted(e);
  }
  std::optional<Result<T>> got;
  Op op = start([&](Result<T> r) { got = std::move(r); });
  Error err = Loop::Current().Run(ctx, [&] { return got.has_value(); });
  if (got) return std::move(*got);
  return op->Aborted(err ? err : ctx.Err());
}

Result<Endpoint> Client::Await(const Context& ctx, const std::string& token, const std::string& self) {
  return waitFor<Endpoint>(ctx, [&](AwaitDone d) { return StartAwait(token, self, std::move(d)); });
}

Result<Published> Client::PublishRecord(const Context& ctx, const std::string& token, const Endpoint& ep) {
  return waitFor<Published>(ctx, [&](PublishDone d) { return StartPublish(token, ep, std::move(d)); });
}

Error httpClient::Close() {
  // A shared transport stays open for the others.
  if (!closed_.exchange(true) && ownsTransport_) http_->closeIdle();
  return {};
}

std::unique_ptr<Client> New(const std::string& baseURL, Options opts) {
  return newHTTPClient(baseURL, std::move(opts));
}

std::unique_ptr<httpClient> newHTTPClient(const std::string& baseURL, Options opts) {
  return std::make_unique<httpClient>(baseURL, std::move(opts));
}

std::unique_ptr<httpClient> newHTTPClient(const std::string& baseURL, Duration timeout) {
  Options o;
  o.timeout = timeout;
  return newHTTPClient(baseURL, std::move(o));
}

}  // namespace wux::rendezvous
