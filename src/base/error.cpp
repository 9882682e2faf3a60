#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace wux {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;

template <class Pred>
bool walk(const Error& e, const Pred& pred) {
  if (!e) return false;
  if (pred(e)) return true;
  for (const Error& c : e.causes()) {
    if (walk(c, pred)) return true;
  }
  return false;
}
}  // namespace

Error::Error(const Kind& k) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->text = k.text;
  n->kind = &k;
  node_ = std::move(n);
}

Error::Error(std::string text) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->text = std::move(text);
  node_ = std::move(n);
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }

Error Error::Wrapped(std::string text, std::vector<Error> causes) {
  Error e;
  auto n = std::make_shared<detail::ErrorNode>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  e.node_ = std::move(n);
  return e;
}

Error Error::Sys(std::string text, int errnum) {
  Error e;
  auto n = std::make_shared<detail::ErrorNode>();
  n->text = std::move(text);
  n->sysErrno = errnum;
  e.node_ = std::move(n);
  return e;
}

Error Error::Marked(const Kind& marker, Error inner) {
  if (!inner) return inner;
  Error e;
  auto n = std::make_shared<detail::ErrorNode>();
  n->text = inner.text();
  n->kind = &marker;
  n->causes.push_back(std::move(inner));
  e.node_ = std::move(n);
  return e;
}

bool Is(const Error& err, const Kind& k) {
  return walk(err, [&](const Error& e) { return e.kind() == &k; });
}

bool IsSame(const Error& err, const Error& target) {
  return walk(err, [&](const Error& e) { return e.same(target); });
}

int SysErrnoOf(const Error& err) {
  int found = 0;
  walk(err, [&](const Error& e) {
    found = e.sysErrno();
    return found != 0;
  });
  return found;
}

bool IsNotExist(const Error& err) {
  return walk(err, [](const Error& e) { return e.sysErrno() == ENOENT; });
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> parts;
  std::string text;
  for (Error& e : errs) {
    if (!e) continue;
    if (!parts.empty()) text += '\n';
    text += e.text();
    parts.push_back(std::move(e));
  }
  if (parts.empty()) return {};
  return Error::Wrapped(std::move(text), std::move(parts));
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::Sys(fmt::format("{} {}: {}", op, path, std::strerror(errnum)), errnum);
}

Error SysError(std::string_view op, int errnum) {
  return Error::Sys(fmt::format("{}: {}", op, std::strerror(errnum)), errnum);
}

}  // namespace wux
