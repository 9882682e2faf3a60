// The rendezvous URL's syntax, checked the way a strict generic URL parser
// does before any of its parts are looked at: a scheme that is there must
// not be empty, a relative reference must not look like one with a scheme,
// every percent escape outside the query must be complete, and a port must
// be digits.
#include "identity/urlsyntax.hpp"

#include "base/text.hpp"

namespace wux::identity {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error checkEscapes(std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) {
      return Errorf("invalid URL escape {}", Quote(part.substr(i, 3)));
    }
    i += 2;
  }
  return {};
}

// Splits "scheme:rest"; a text whose first character cannot start a scheme
// has none.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, s};
}

Error checkAuthority(std::string_view authority) {
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (Error err = checkEscapes(authority.substr(0, at))) return err;
    host = authority.substr(at + 1);
  }
  std::string_view port;
  if (HasPrefix(host, "[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return Errorf("invalid port {} after host", Quote(after));
    if (!after.empty()) port = after.substr(1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  for (char c : port) {
    if (!isDigit(c)) return Errorf("invalid port {} after host", Quote(std::string(":") + std::string(port)));
  }
  return checkEscapes(host);
}

}  // namespace

Error CheckURLSyntax(std::string_view url) {
  std::string_view rest = url;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (Error err = checkEscapes(rest.substr(hash + 1))) return err;
    rest = rest.substr(0, hash);
  }
  auto split = splitScheme(rest);
  if (!split) return split.error();
  auto [scheme, tail] = *split;
  tail = tail.substr(0, tail.find('?'));
  if (!scheme.empty() && !HasPrefix(tail, "/")) return {};  // opaque: taken as it stands
  if (scheme.empty() && !HasPrefix(tail, "/")) {
    std::string_view first = tail.substr(0, tail.find('/'));
    if (first.find(':') != std::string_view::npos) return Error("first path segment in URL cannot contain colon");
  }
  if (HasPrefix(tail, "//")) {
    std::string_view authority = tail.substr(2);
    size_t slash = authority.find('/');
    if (Error err = checkAuthority(authority.substr(0, slash))) return err;
    tail = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
  }
  return checkEscapes(tail);
}

}  // namespace wux::identity
