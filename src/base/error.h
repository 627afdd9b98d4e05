#pragma once
// Error values: a message, an optional wrapped cause, an optional errno, an optional typed
// payload, and identity for sentinels. A default-constructed Error means "no error".
//
//   const base::Error ErrClosed = base::Error::New("closed");       // sentinel
//   return base::Error::Wrap("create tun", base::Error::FromErrno(errno));
//   if (err.Is(ErrClosed)) ...; if (err.IsErrno(EADDRINUSE)) ...
//   if (auto* ce = err.As<ControlplaneError>()) ...

#include <any>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::base {

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // A new error with its own identity; sentinels are made once and compared with Is.
  static Error New(std::string message);
  // The system error errnum with strerror's text; Is and IsErrno match errno errors by value.
  static Error FromErrno(int errnum);
  // "context: cause", keeping cause reachable.
  static Error Wrap(std::string_view context, Error cause);
  // An error whose full text is message (already holding the cause's text) and whose cause
  // stays reachable: what a "%w" in the middle of a format produces.
  static Error WithCause(std::string message, Error cause);
  // All non-nil errors joined, text separated by newlines; none gives no error.
  static Error Join(std::vector<Error> errors);
  // An error that carries a typed value, found again with As<T>().
  template <class T>
  static Error WithValue(T value, std::string message, Error cause = {});

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool ok() const noexcept { return impl_ == nullptr; }

  // The text; empty for no error.
  const std::string& Message() const noexcept;
  // The wrapped cause (no error when there is none).
  const Error& Unwrap() const noexcept;
  // The members of a joined error.
  std::span<const Error> Joined() const noexcept;
  // The errno carried anywhere in the chain, 0 when none.
  int Errno() const noexcept;

  // True when target (by identity, or by errno value for FromErrno errors) is this error or
  // anywhere in its chain of causes and joined members.
  bool Is(const Error& target) const noexcept;
  bool IsErrno(int errnum) const noexcept;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const noexcept;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  Impl& MutableImpl();
  // Visits this error and its chain depth-first until visit returns true.
  template <class F>
  bool Walk(F&& visit) const;

  std::shared_ptr<Impl> impl_;
};

struct Error::Impl {
  std::string message;
  Error cause;
  std::vector<Error> joined;
  int errnum = 0;
  bool pure_errno = false;
  std::any value;
};

template <class T>
Error Error::WithValue(T value, std::string message, Error cause) {
  Error e = WithCause(std::move(message), std::move(cause));
  e.MutableImpl().value = std::move(value);
  return e;
}

template <class T>
const T* Error::As() const noexcept {
  const T* found = nullptr;
  Walk([&](const Error& e) {
    found = std::any_cast<T>(&e.impl_->value);
    return found != nullptr;
  });
  return found;
}

template <class F>
bool Error::Walk(F&& visit) const {
  if (!impl_) return false;
  if (visit(*this)) return true;
  if (impl_->cause.Walk(visit)) return true;
  for (const Error& j : impl_->joined)
    if (j.Walk(visit)) return true;
  return false;
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  template <class U>
  T value_or(U&& fallback) const& {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace corvane::base
