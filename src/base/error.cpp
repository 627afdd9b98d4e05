/*
 * Builds errors as shared handles to a node, and searches the tree that the nodes form through
 * their causes and joined members. The factories build on New and fill in the fresh node before
 * handing it out. Copies share the node, which is what makes identity comparison work, and an
 * empty handle means no error.
 */
#include "base/error.h"

#include <cstring>

namespace corvane::base {

namespace {
// Message and Unwrap return references, so the no-error case needs objects that outlive the call.
const std::string kEmpty;
const Error kNoError;
}  // namespace

Error::Impl& Error::MutableImpl() {
  return *impl_;
}

Error Error::New(std::string message) {
  Error e;
  e.impl_ = std::make_shared<Impl>();
  e.impl_->message = std::move(message);
  return e;
}

Error Error::FromErrno(int errnum) {
  char buf[128];
  // GNU strerror_r returns the text, which may or may not be buf.
  Error e = New(strerror_r(errnum, buf, sizeof buf));
  e.impl_->errnum = errnum;
  e.impl_->pure_errno = true;
  return e;
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return WithCause(std::move(message), std::move(cause));
}

Error Error::WithCause(std::string message, Error cause) {
  Error e = New(std::move(message));
  e.impl_->cause = std::move(cause);
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return {};
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) message += '\n';
    message += e.Message();
  }
  // Even a single remaining error gets a new node: == with the original is false, but Is still
  // finds it.
  Error e = New(std::move(message));
  e.impl_->joined = std::move(errors);
  return e;
}

const std::string& Error::Message() const noexcept {
  return impl_ ? impl_->message : kEmpty;
}

const Error& Error::Unwrap() const noexcept {
  return impl_ ? impl_->cause : kNoError;
}

std::span<const Error> Error::Joined() const noexcept {
  if (!impl_) return {};
  return impl_->joined;
}

int Error::Errno() const noexcept {
  int found = 0;
  Walk([&](const Error& e) {
    found = e.impl_->errnum;
    return found != 0;
  });
  return found;
}

bool Error::Is(const Error& target) const noexcept {
  if (!target) return !impl_;
  // Separate FromErrno calls make separate nodes, so these targets are matched by number instead
  // of identity.
  if (target.impl_->pure_errno) return IsErrno(target.impl_->errnum);
  return Walk([&](const Error& e) { return e.impl_ == target.impl_; });
}

bool Error::IsErrno(int errnum) const noexcept {
  // Nodes without an errno hold 0; the second test keeps IsErrno(0) from matching them.
  return Walk([&](const Error& e) { return e.impl_->errnum == errnum && errnum != 0; });
}

}  // namespace corvane::base
