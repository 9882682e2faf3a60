// Errors as values with Go's matching rules.
//
// An Error is either nil (no error) or a shared, immutable node: a message,
// an optional kind, optional wrapped causes and an optional system error
// number. Copying an Error is a reference-count bump. Kinds are sentinels
// compared by address; Is() walks every cause through any depth of wrapping
// and joining, so a caller can match a kind however the message was built.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wux {

// A named error kind: created once, compared by address.
struct Kind {
  const char* text;
};

class Error;

namespace detail {
struct ErrorNode {
  std::string text;
  const Kind* kind = nullptr;     // this node is (or marks) a kind
  int sysErrno = 0;               // system error number, 0 when none
  std::vector<Error> causes;      // wrapped errors, all matchable
};
}  // namespace detail

class [[nodiscard]] Error {
 public:
  Error() = default;                       // nil: no error
  Error(const Kind& k);                    // NOLINT: the kind itself, as an error
  explicit Error(std::string text);        // a plain message

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  const std::string& text() const;         // "" for nil
  const std::vector<Error>& causes() const;
  const Kind* kind() const { return node_ ? node_->kind : nullptr; }
  int sysErrno() const { return node_ ? node_->sysErrno : 0; }
  bool same(const Error& o) const { return node_ == o.node_; }

  // A message that wraps causes (they stay matchable).
  static Error Wrapped(std::string text, std::vector<Error> causes);
  // An operating-system error: text plus errno (matchable by number).
  static Error Sys(std::string text, int errnum);
  // A marker around `inner`: same text, `inner` stays matchable, and the
  // marker kind matches too (used for "retry this" style flags).
  static Error Marked(const Kind& marker, Error inner);

 private:
  std::shared_ptr<const detail::ErrorNode> node_;
};

// True when err or any error it wraps or joins is of kind k.
bool Is(const Error& err, const Kind& k);
// True when err or any error it wraps is the very node target.
bool IsSame(const Error& err, const Error& target);
// The first system errno found in err's chain, or 0.
int SysErrnoOf(const Error& err);
// The file system's not-found condition (ENOENT) anywhere in the chain.
bool IsNotExist(const Error& err);

// Joins the non-nil errors: texts separated by line feeds, all parts
// matchable. Nil when every part is nil.
Error Join(std::vector<Error> errs);

// An OS error for a failed call on a path, like "stat /x: No such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);
// An OS error for a failed call, like "socket: Permission denied".
Error SysError(std::string_view op, int errnum);

// W(err) as an Errorf argument prints err's text and wraps err (Go's %w);
// a plain Error argument prints only the text (Go's %v).
struct W {
  Error err;
  W(Error e) : err(std::move(e)) {}         // NOLINT
  W(const Kind& k) : err(k) {}              // NOLINT
};

namespace detail {
inline void collectCause(std::vector<Error>& out, const W& w) {
  if (w.err) out.push_back(w.err);
}
template <class T>
inline void collectCause(std::vector<Error>&, const T&) {}
}  // namespace detail

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (detail::collectCause(causes, args), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Error::Wrapped(std::move(text), std::move(causes));
}

// A value or an error. Constructible implicitly from either, so functions
// can `return value;` and `return err;`.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}                      // NOLINT
  Result(Error e) : v_(std::move(e)) {}                  // NOLINT
  Result(const Kind& k) : v_(Error(k)) {}                // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const {
    static const Error nil;
    return v_.index() == 1 ? std::get<1>(v_) : nil;
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace wux

template <>
struct fmt::formatter<wux::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const wux::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

template <>
struct fmt::formatter<wux::W> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const wux::W& w, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(w.err.text(), ctx);
  }
};

template <>
struct fmt::formatter<wux::Kind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const wux::Kind& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.text, ctx);
  }
};
