#include "rendezvous/transfer.hpp"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "base/loop.hpp"

namespace wux::rendezvous {

namespace {

constexpr size_t kIdlePairs = 4;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL without its query, for messages: the query carries the token.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// Collects the body: keeps kBodyLimit bytes, drops up to kDrainLimit more
// and then stops the transfer (the connection is closed then).
struct Sink {
  std::string body;
  size_t dropped = 0;
  bool overflow = false;

  static size_t write(char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    const size_t keep = std::min(len, kBodyLimit - s->body.size());
    s->body.append(p, keep);
    s->dropped += len - keep;
    if (s->dropped > kDrainLimit) {
      s->overflow = true;
      return 0;
    }
    return len;
  }
};

// Failures of certificate checking: the same certificate fails again.
bool certificateFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

struct Slist {
  curl_slist* h = nullptr;
  ~Slist() { curl_slist_free_all(h); }
  void add(const std::string& s) { h = curl_slist_append(h, s.c_str()); }
};

}  // namespace

namespace detail {

// One multi handle with its easy handle. While a transfer runs, the
// handle's sockets and timer are sources of the sending thread's loop;
// between transfers the pair holds no source.
struct CurlPair {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Loop* loop = nullptr;
  std::unordered_map<curl_socket_t, Loop::Handle> watches;
  Loop::Handle timer;
  bool done = false;
  CURLcode result = CURLE_OK;
  CURLMcode multiErr = CURLM_OK;
  // Called (from a loop callback) once the transfer ended.
  std::function<void()> onDone;

  CurlPair() {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlPair::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlPair::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~CurlPair() {
    loop = nullptr;
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  CurlPair(const CurlPair&) = delete;
  CurlPair& operator=(const CurlPair&) = delete;

  bool ok() const { return multi && easy; }

  // libcurl asks to watch (or stop watching) a socket.
  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* p = static_cast<CurlPair*>(user);
    if (what == CURL_POLL_REMOVE) {
      p->watches.erase(s);
      return 0;
    }
    if (!p->loop) return 0;
    short events = 0;
    if (what & CURL_POLL_IN) events |= POLLIN;
    if (what & CURL_POLL_OUT) events |= POLLOUT;
    if (auto it = p->watches.find(s); it != p->watches.end()) {
      p->loop->SetEvents(it->second, events);
    } else {
      p->watches.emplace(s, p->loop->Watch(s, events, [p, s](short rev) { p->act(s, rev); }));
    }
    return 0;
  }

  // libcurl asks for its single timer. It must not be called back from
  // here, so even a zero timeout goes through the loop.
  static int onTimer(CURLM*, long ms, void* user) {
    auto* p = static_cast<CurlPair*>(user);
    if (ms < 0 || !p->loop) {
      p->timer.Reset();
      return 0;
    }
    p->timer = p->loop->After(std::chrono::milliseconds(ms), [p] { p->act(CURL_SOCKET_TIMEOUT, 0); });
    return 0;
  }

  void act(curl_socket_t s, short rev) {
    int mask = 0;
    if (rev & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
    if (rev & POLLOUT) mask |= CURL_CSELECT_OUT;
    if (rev & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
    int running = 0;
    if (CURLMcode mc = curl_multi_socket_action(multi, s, mask, &running); mc != CURLM_OK) {
      multiErr = mc;
      ended();
      return;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        ended();
      }
    }
  }

  void ended() {
    if (done) return;
    done = true;
    if (onDone) onDone();
  }
};

}  // namespace detail

transport::transport(transportOptions o) : opts_(std::move(o)) { globalInit(); }

transport::~transport() = default;

std::unique_ptr<detail::CurlPair> transport::takePair() {
  {
    std::lock_guard lk(poolMu_);
    if (!idle_.empty()) {
      auto p = std::move(idle_.back());
      idle_.pop_back();
      return p;
    }
  }
  return std::make_unique<detail::CurlPair>();
}

void transport::givePair(std::unique_ptr<detail::CurlPair> p) {
  // A pair that still holds sources of this thread's loop must not move
  // to another thread: drop it (and its connections) here.
  if (!p->watches.empty()) return;
  std::lock_guard lk(poolMu_);
  if (!closed_ && idle_.size() < kIdlePairs) idle_.push_back(std::move(p));
}

void transport::closeIdle() {
  std::vector<std::unique_ptr<detail::CurlPair>> drop;
  std::lock_guard lk(poolMu_);
  closed_ = true;
  drop.swap(idle_);
}

struct Transfer::State {
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = "";
  Slist headers, resolve;
};

std::unique_ptr<Transfer> transport::start(const std::string& method, const std::string& url,
                                           const std::string* body, Transfer::Done done) {
  std::unique_ptr<Transfer> t(new Transfer());
  t->owner_ = this;
  t->method_ = method;
  t->url_ = url;
  t->hasBody_ = body != nullptr;
  if (body) t->body_ = *body;
  t->st_ = std::make_unique<Transfer::State>();
  t->done_ = std::move(done);
  t->pair_ = takePair();
  Loop& loop = Loop::Current();
  Transfer* self = t.get();
  auto failSoon = [&](std::string why) {
    snprintf(self->st_->errbuf, sizeof self->st_->errbuf, "%s", why.c_str());
    self->pair_->result = CURLE_FAILED_INIT;
    self->pair_->done = true;
    self->finishTimer_ = loop.After(Duration::zero(), [self] { self->finish(); });
  };
  if (!t->pair_->ok()) {
    failSoon("libcurl handles unavailable");
    return t;
  }
  CURL* e = t->pair_->easy;
  curl_easy_reset(e);
  Transfer::State& st = *t->st_;
  st.headers.add("Accept: application/json");
  if (body) st.headers.add("Content-Type: application/json");
  st.headers.add("Expect:");  // no 100-continue round trip
  for (const auto& r : opts_.resolve) st.resolve.add(r);

  curl_easy_setopt(e, CURLOPT_URL, t->url_.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(opts_.timeout).count()));
  // Redirects are not followed: one would carry the token and the
  // endpoint to wherever the answer points, https or not.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, st.headers.h);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Sink::write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st.sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, st.errbuf);
  if (opts_.noProxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (st.resolve.h) curl_easy_setopt(e, CURLOPT_RESOLVE, st.resolve.h);
  if (!opts_.bindTo.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, opts_.bindTo.c_str());
  if (body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  detail::CurlPair& pair = *t->pair_;
  pair.loop = &loop;
  pair.done = false;
  pair.result = CURLE_OK;
  pair.multiErr = CURLM_OK;
  // The end is acted on from a timer of its own: libcurl's callbacks are
  // still on the stack when it is noticed.
  pair.onDone = [self, &loop] { self->finishTimer_ = loop.After(Duration::zero(), [self] { self->finish(); }); };
  if (CURLMcode mc = curl_multi_add_handle(pair.multi, e); mc != CURLM_OK) {
    pair.onDone = nullptr;
    pair.multiErr = mc;
    failSoon(curl_multi_strerror(mc));
  }
  return t;
}

Transfer::~Transfer() {
  if (pair_) (void)result(Error("canceled"));
}

Result<httpAnswer> Transfer::abort(const Error& aborted) {
  done_ = nullptr;
  finishTimer_.Reset();
  return result(aborted);
}

void Transfer::finish() {
  auto r = result(Error());
  if (auto done = std::exchange(done_, nullptr)) done(std::move(r));  // may destroy this
}

// The answer as far as it came, and the pair back to the pool.
Result<httpAnswer> Transfer::result(const Error& aborted) {
  if (!pair_) return Errorf("{} {}: {}", method_, withoutQuery(url_), "transfer already ended");
  detail::CurlPair& pair = *pair_;
  CURL* e = pair.easy;
  State& st = *st_;
  long status = 0;
  bool held = false;
  if (pair.ok()) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_header* h = nullptr;
    if (status != 0 && curl_easy_header(e, "Wux-Held", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h->value) {
      held = std::string_view(h->value) == "1";
    }
    // Removal closes a connection whose transfer broke off, so the pair
    // stays usable.
    curl_multi_remove_handle(pair.multi, e);
  }
  pair.onDone = nullptr;
  pair.timer.Reset();
  pair.loop = nullptr;
  if (pair.multiErr != CURLM_OK) {
    snprintf(st.errbuf, sizeof st.errbuf, "%s", curl_multi_strerror(pair.multiErr));
    pair.result = CURLE_FAILED_INIT;
  }
  const CURLcode rc = pair.result;
  owner_->givePair(std::move(pair_));
  finishTimer_.Reset();

  auto transportErr = [&]() -> Error {
    if (aborted) return Errorf("{} {}: {}", method_, withoutQuery(url_), W(aborted));
    std::string why = st.errbuf[0] ? st.errbuf : curl_easy_strerror(rc);
    Error err = Errorf("{} {}: {}", method_, withoutQuery(url_), why);
    return certificateFailure(rc) ? Error::Marked(ErrCertificate, err) : err;
  };
  if (status == 0) return transportErr();
  httpAnswer ans;
  ans.status = status;
  ans.held = held;
  ans.body = std::move(st.sink.body);
  const bool broken = aborted || (rc != CURLE_OK && !st.sink.overflow);
  if (broken && ans.body.size() < kBodyLimit) ans.readErr = transportErr();
  return ans;
}

Result<httpAnswer> transport::send(const Context& ctx, const std::string& method, const std::string& url,
                                   const std::string* body) {
  if (Error e = ctx.Err()) return Errorf("{} {}: {}", method, withoutQuery(url), W(e));
  std::optional<Result<httpAnswer>> got;
  auto t = start(method, url, body, [&](Result<httpAnswer> r) { got = std::move(r); });
  Error aborted = Loop::Current().Run(ctx, [&] { return got.has_value(); });
  if (got) return std::move(*got);
  return t->abort(aborted ? aborted : ctx.Err());
}

}  // namespace wux::rendezvous
