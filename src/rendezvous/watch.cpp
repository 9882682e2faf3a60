/*
 * Asks the service about many tokens in one held POST and turns the HTTP answer into news or an
 * error. Start checks the request, then returns an operation that owns the running transfer. A
 * request that fails the checks gets an operation that reports the error from the loop, so either
 * way the callback runs after Start has returned.
 */
#include "rendezvous/watch.hpp"

#include "base/text.hpp"

namespace wux::rendezvous {

namespace {

class watchOp final : public Operation {
 public:
  watchOp(transport& t, const std::string& url, std::string body, Watch::Done done) : done_(std::move(done)) {
    body_ = std::move(body);
    transfer_ = t.start("POST", url, &body_, [this](Result<httpAnswer> a) {
      // Moving the callback to a local keeps it alive if the call destroys this object.
      if (auto d = std::exchange(done_, nullptr)) d(watchAnswer(std::move(a)));  // may destroy this
    });
  }
  Error Aborted(const Error& cause) const override { return Errorf("wux: 等待朋友中止: {}", W(cause)); }

 private:
  std::string body_;
  Watch::Done done_;
  std::unique_ptr<Transfer> transfer_;
};

class failedWatch final : public Operation {
 public:
  failedWatch(Error err, Watch::Done done) : err_(std::move(err)), done_(std::move(done)) {
    timer_ = Loop::Current().After(Duration::zero(), [this] {
      if (auto d = std::exchange(done_, nullptr)) d(err_);
    });
  }
  Error Aborted(const Error&) const override { return err_; }

 private:
  Error err_;
  Watch::Done done_;
  Loop::Handle timer_;
};

}  // namespace

// The status is checked before readErr, so a refusal is reported as such even when its body broke
// off.
Result<WatchAnswer> watchAnswer(Result<httpAnswer> ans) {
  if (!ans) return transient(Errorf("wux: 等待朋友的请求失败: {}", W(ans.error())));
  if (Error e = checkStatus(ans->status, ans->body)) return e;
  if (ans->readErr) return transient(Errorf("wux: 读取等待朋友的响应失败: {}", W(ans->readErr)));
  auto r = parseWatchResponse(ans->body);
  if (!r) return Errorf("{}: POST /api/rv/watch: {}", W(ErrBadResponse), clip(r.error().text()));
  if (!r->Error.empty()) return Errorf("{}: {}", W(ErrRejected), clip(r->Error));
  return WatchAnswer{std::move(r->News), std::move(r->Unregistered), ans->held};
}

Watch::Watch(const std::string& baseURL, Options opts) : opts_(opts) {
  // opts is moved away here, so later code reads opts_. If rvURL fails, url_ stays empty and Start
  // reports it.
  base_ = newHTTPClient(baseURL, std::move(opts));
  if (auto u = base_->rvURL({}, "/watch")) url_ = std::move(*u);
}

std::unique_ptr<httpClient> Watch::Client(Options opts) const {
  // The base URL was checked once; the door clients share its rules.
  opts.allowHTTP = opts_.allowHTTP;
  opts.timeout = opts_.timeout;
  return std::make_unique<httpClient>(base_->Base(), std::move(opts), base_->Transport());
}

Op Watch::Start(const std::string& self, const std::vector<WatchItem>& items, Done done) {
  watchRequest req;
  req.Self = self;
  // The hold must end before the client's own timeout does: 12 s allows 9.6 s, sent as 9 unless
  // pollWait is shorter.
  const auto wait = std::chrono::floor<std::chrono::seconds>(std::min(opts_.pollWait, base_->timeout() * 4 / 5));
  req.Wait = wait.count();
  req.Items = items;
  Error err = baseErr();
  if (!err) err = validateWatch(req);
  if (!err && url_.empty()) err = Error("wux: 构造等待朋友的请求失败");
  if (err) return std::make_unique<failedWatch>(err, std::move(done));
  return std::make_unique<watchOp>(*base_->Transport(), url_, encodeWatchRequest(req), std::move(done));
}

}  // namespace wux::rendezvous
