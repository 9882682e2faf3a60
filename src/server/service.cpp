#include "server/service.hpp"

#include "base/netip.hpp"
#include "base/text.hpp"

namespace wux::server {

namespace rv = wux::rendezvous;

namespace {

Reply note(int status, std::string_view text) { return Reply{status, rv::encodeErrorNote(text), {}}; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view s) {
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

PollQuery parsePollQuery(std::string_view query) {
  PollQuery q;
  for (const std::string& part : Split(query, '&')) {
    const auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = percentDecode(std::string_view(part).substr(0, eq));
    std::string value = percentDecode(std::string_view(part).substr(eq + 1));
    if (key == "self" && !q.self) {
      q.self = std::move(value);
    } else if (key == "token" && !q.token) {
      q.token = std::move(value);
    }
  }
  return q;
}

bool isRVPath(std::string_view path) {
  constexpr std::string_view kTail = "/api/rv";
  return path.size() >= kTail.size() && path.substr(path.size() - kTail.size()) == kTail;
}

std::string clientKey(const sockaddr* sa) {
  if (!sa) return "";
  AddrPort ap = AddrPort::FromSockaddr(sa);
  Addr a = ap.addr().Unmap();
  if (a.Is6()) {
    auto p = Prefix(a.WithZone(""), 64).Masked();
    return p.String();
  }
  return a.String();
}

Service::Service(const Limits& limits, std::unique_ptr<Store> store)
    : limits_(limits), store_(std::move(store)), rate_(limits.rate, limits.burst) {}

Reply Service::Handle(const Request& req) {
  const bool read = req.method == "GET" || req.method == "HEAD";
  if (req.path == "/healthz") {
    if (!read) return Reply{405, rv::encodeErrorNote("不支持的方法"), {{"Allow", "GET, HEAD"}}};
    return Reply{200, R"({"ok":true})", {}};
  }
  if (!rate_.Allow(req.client, req.now)) {
    return Reply{429, rv::encodeErrorNote("请求过于频繁,请稍后再试"), {{"Retry-After", "1"}}};
  }
  if (!isRVPath(req.path)) return note(404, "未知路径");
  if (req.method == "POST") return publish(req);
  if (read) return poll(req);
  return Reply{405, rv::encodeErrorNote("不支持的方法"), {{"Allow", "GET, HEAD, POST"}}};
}

Reply Service::publish(const Request& req) {
  if (req.bodyTooLarge || req.body.size() > limits_.maxBody) {
    return note(413, fmt::format("请求体超过 {} 字节", limits_.maxBody));
  }
  auto r = rv::parsePublishRequest(req.body);
  if (!r) return note(400, fmt::format("请求体不是合法的发布请求: {}", r.error()));
  if (Error e = rv::validateToken(r->Token)) return note(400, e.text());
  if (Error e = rv::validateEndpoint(r->endpoint)) return note(400, e.text());
  switch (store_->Put(r->Token, r->endpoint, req.now)) {
    case PutStatus::Stored:
      return Reply{200, rv::encodePublishResponse({true, ""}), {}};
    case PutStatus::TooManyPeers:
      return note(409, fmt::format("该 token 下已有 {} 个不同的 peer_id", limits_.store.maxPeers));
    case PutStatus::TooManyTokens:
      break;
  }
  return Reply{503, rv::encodeErrorNote("服务繁忙:活跃 token 过多,请稍后再试"), {{"Retry-After", "30"}}};
}

Reply Service::poll(const Request& req) {
  const PollQuery q = parsePollQuery(req.query);
  if (!q.token) return note(400, "缺少 token 参数");
  if (Error e = rv::validateToken(*q.token)) return note(400, e.text());
  if (!q.self) return note(400, "缺少 self 参数");
  if (Error e = rv::validatePeerID(*q.self)) return note(400, fmt::format("self {}", e));
  rv::awaitResponse out;
  if (auto other = store_->Other(*q.token, *q.self, req.now)) {
    out.Ready = true;
    out.Endpoint = std::move(*other);
  }
  return Reply{200, rv::encodeAwaitResponse(out), {}};
}

}  // namespace wux::server
