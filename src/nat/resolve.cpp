// Resolving STUN server entries: literals at once, names through the system
// resolver on helper threads that the resolving call starts and joins.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/loop.hpp"
#include "base/text.hpp"
#include "nat/stun.hpp"

namespace wux::nat {

namespace {

// Lookups that run at once; further names wait for a free helper.
constexpr size_t kMaxLookupThreads = 4;

struct lookupAnswer {
  int rc = 0;
  int sysErr = 0;
  std::vector<Addr> addrs;
};

// The blocking system call, on a helper thread.
lookupAnswer getaddrinfo4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  lookupAnswer a;
  a.rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  a.sysErr = errno;
  for (addrinfo* it = res; a.rc == 0 && it; it = it->ai_next) {
    if (it->ai_addr && it->ai_addr->sa_family == AF_INET) {
      a.addrs.push_back(AddrPort::FromSockaddr(it->ai_addr).addr().Unmap());
    }
  }
  if (res) ::freeaddrinfo(res);
  return a;
}

// The resolver's own words for a failed lookup ("no such name" included).
Result<std::vector<Addr>> answerOf(const std::string& host, const lookupAnswer& a) {
  if (a.rc == EAI_SYSTEM) return Errorf("lookup {}: {}", host, std::strerror(a.sysErr));
  if (a.rc != 0) return Errorf("lookup {}: {}", host, ::gai_strerror(a.rc));
  return a.addrs;
}

// Looks up every host, in parallel on at most kMaxLookupThreads helpers.
// The helpers fill their slots and wake the loop; this call waits on the
// loop and always joins them before it returns.
std::vector<Result<std::vector<Addr>>> lookupAll(const Context& ctx, const std::vector<std::string>& hosts) {
  struct Shared {
    std::mutex mu;
    std::vector<std::optional<lookupAnswer>> answers;
    size_t done = 0;
    std::atomic<size_t> next{0};
  };
  auto sh = std::make_shared<Shared>();
  sh->answers.resize(hosts.size());
  std::vector<Result<std::vector<Addr>>> out;
  if (Error e = ctx.Err()) {
    for (const auto& h : hosts) out.push_back(Errorf("lookup {}: {}", h, W(e)));
    return out;
  }

  Loop& loop = Loop::Current();
  auto work = [sh, hosts, &loop] {
    for (size_t i; (i = sh->next.fetch_add(1)) < hosts.size();) {
      lookupAnswer a = getaddrinfo4(hosts[i]);
      {
        std::lock_guard lk(sh->mu);
        sh->answers[i] = std::move(a);
        ++sh->done;
      }
      loop.Post([] {});
    }
  };
  std::vector<std::thread> helpers;
  Error startErr;
  for (size_t i = 0; i < std::min(hosts.size(), kMaxLookupThreads); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error& e) {
      startErr = Errorf("thread: {}", e.what());
      break;
    }
  }
  Error waitErr;
  if (!helpers.empty()) {
    waitErr = loop.Run(ctx, [&] {
      std::lock_guard lk(sh->mu);
      return sh->done == hosts.size();
    });
  }
  for (auto& t : helpers) t.join();

  for (size_t i = 0; i < hosts.size(); ++i) {
    std::optional<lookupAnswer> a;
    {
      std::lock_guard lk(sh->mu);
      a = sh->answers[i];
    }
    if (waitErr) {
      out.push_back(Errorf("lookup {}: {}", hosts[i], W(waitErr)));
    } else if (!a) {
      out.push_back(Errorf("lookup {}: {}", hosts[i], W(startErr)));
    } else {
      out.push_back(answerOf(hosts[i], *a));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<Addr>> lookupIPv4(const Context& ctx, const std::string& host) {
  return std::move(lookupAll(ctx, {host}).front());
}

resolvedTargets resolveSTUNTargets(const Context& ctx, const std::vector<std::string>& entries) {
  // First every name is looked up (all at once), then the entries are
  // walked in order, so targets and the first failure follow entry order.
  std::vector<stunEntry> split;
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    split.push_back(splitSTUNEntry(entry));
    const auto& e = split.back();
    if (parseSTUNPort(e.portText) && !ParseAddr(e.host) &&
        std::find(names.begin(), names.end(), e.host) == names.end()) {
      names.push_back(e.host);
    }
  }
  std::map<std::string, Result<std::vector<Addr>>> found;
  if (!names.empty()) {
    auto answers = lookupAll(ctx, names);
    for (size_t i = 0; i < names.size(); ++i) found.emplace(names[i], std::move(answers[i]));
  }

  resolvedTargets out;
  auto note = [&](Error e) {
    if (!out.err) out.err = std::move(e);
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const auto& e = split[i];
    auto port = parseSTUNPort(e.portText);
    if (!port) {
      note(Errorf("wux: STUN 服务器 {} 端口不合法: {}", Quote(entry), W(port.error())));
      continue;
    }
    Addr ip;
    if (auto lit = ParseAddr(e.host)) {
      ip = lit->Unmap();
    } else {
      const auto& addrs = found.at(e.host);
      if (!addrs) {
        note(Errorf("wux: 解析 STUN 服务器 {} 失败: {}", Quote(entry), W(addrs.error())));
        continue;
      }
      if (addrs->empty()) {
        note(Errorf("wux: 解析 STUN 服务器 {} 失败: {}", Quote(entry), Error("没有 A 记录")));
        continue;
      }
      ip = addrs->front().Unmap();
    }
    AddrPort ap(ip, *port);
    bool seen = std::any_of(out.targets.begin(), out.targets.end(), [&](const stunTarget& t) { return t.addr == ap; });
    if (!seen) out.targets.push_back({entry, ap});
  }
  return out;
}

}  // namespace wux::nat
