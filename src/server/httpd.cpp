#include "server/httpd.hpp"

#include <microhttpd.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/netip.hpp"
#include "base/text.hpp"

namespace wux::server {

namespace {

// Bodies are read only this far past the limit before the connection is
// dropped: a client streaming an endless upload gets cut off.
constexpr size_t kDiscardFactor = 4;

struct RequestState {
  TimePoint start = Clock::now();
  std::string body;
  size_t seen = 0;
  bool tooLarge = false;
};

struct Ctx {
  Service* svc;
};

std::string clientOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return ci ? clientKey(ci->client_addr) : std::string();
}

std::string addressOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return ci ? AddrPort::FromSockaddr(ci->client_addr).addr().Unmap().String() : std::string("?");
}

std::optional<std::string> queryArg(MHD_Connection* c, const char* key) {
  const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, key);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Logs method, path, status, client address and time taken; never the
// query (it holds the token) or the body.
void logRequest(const char* method, const char* url, int status, MHD_Connection* c, TimePoint start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  logLine(fmt::format("{} {} {} {} {:.2f}ms", rendezvous::clip(method), rendezvous::clip(url), status,
                      addressOf(c), ms));
}

MHD_Result send(MHD_Connection* c, const Reply& r, const char* method, const char* url, TimePoint start) {
  MHD_Response* resp =
      MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  logRequest(method, url, r.status, c, start);
  return ok;
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** conCls) {
  Service& svc = *static_cast<Ctx*>(cls)->svc;
  const size_t maxBody = svc.limits().maxBody;
  auto* st = static_cast<RequestState*>(*conCls);
  if (!st) {
    st = new RequestState;
    *conCls = st;
    // A declared length over the limit is refused before any of it is read.
    if (const char* cl = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      unsigned long long n = 0;
      auto [p, ec] = std::from_chars(cl, cl + strlen(cl), n);
      if (ec != std::errc() || n > maxBody) {
        Request req{method, url, std::nullopt, std::nullopt, {}, true, clientOf(c), Clock::now()};
        return send(c, svc.Handle(req), method, url, st->start);
      }
    }
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    st->seen += *uploadSize;
    if (!st->tooLarge && st->body.size() + *uploadSize > maxBody) {
      st->tooLarge = true;
      std::string().swap(st->body);
    }
    if (!st->tooLarge) st->body.append(upload, *uploadSize);
    *uploadSize = 0;
    if (st->seen > maxBody * kDiscardFactor) return MHD_NO;
    return MHD_YES;
  }
  Request req{method, url, queryArg(c, "self"), queryArg(c, "token"), st->body, st->tooLarge, clientOf(c),
              Clock::now()};
  return send(c, svc.Handle(req), method, url, st->start);
}

void onCompleted(void*, MHD_Connection*, void** conCls, MHD_RequestTerminationCode) {
  delete static_cast<RequestState*>(*conCls);
  *conCls = nullptr;
}

Result<int> bindListener(const std::string& listen, std::string& shown) {
  auto hp = SplitHostPort(listen);
  if (!hp || !hp->hasPort || hp->port.empty()) return Errorf("--listen {}: want HOST:PORT", Quote(listen));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (int rc = getaddrinfo(host, hp->port.c_str(), &hints, &res); rc != 0) {
    return Errorf("--listen {}: {}", Quote(listen), gai_strerror(rc));
  }
  Defer freeRes([&] { freeaddrinfo(res); });
  int lastErr = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      shown = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).String();
      return fd;
    }
    lastErr = errno;
    ::close(fd);
  }
  return Error::Sys(fmt::format("listen {}: {}", listen, strerror(lastErr)), lastErr);
}

std::mutex logMu;

}  // namespace

void logLine(const std::string& line) {
  std::lock_guard lk(logMu);
  std::string out = "wux-rendezvous: " + line + "\n";
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const Options& opts, Service& svc) {
  std::unique_ptr<HttpServer> s(new HttpServer);
  const bool tls = !opts.tlsCert.empty();
  if (tls) {
    if (!ReadFile(opts.tlsCert, s->cert_)) return PathError("open", opts.tlsCert, errno);
    if (!ReadFile(opts.tlsKey, s->key_)) return PathError("open", opts.tlsKey, errno);
  }
  std::string shown;
  auto fd = bindListener(opts.listen, shown);
  if (!fd) return fd.error();
  s->listenFd_ = *fd;
  s->url_ = (tls ? "https://" : "http://") + shown;

  static Ctx* ctx = nullptr;  // one service per process
  ctx = new Ctx{&svc};
  unsigned threads = opts.threads ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
  const auto idle = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(opts.idleTimeout).count());
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_LISTEN_SOCKET, *fd, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, threads, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, opts.maxConnections, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, opts.maxPerIP, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(idle), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), nullptr},
  };
  if (tls) {
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s->cert_.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s->key_.c_str())});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  s->daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, ctx, MHD_OPTION_ARRAY, items.data(),
                                MHD_OPTION_END);
  if (!s->daemon_) {
    return Error(tls ? "cannot start the HTTPS server (check the certificate and key)"
                     : "cannot start the HTTP server");
  }
  return s;
}

HttpServer::~HttpServer() {
  if (daemon_) MHD_stop_daemon(daemon_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

}  // namespace wux::server
