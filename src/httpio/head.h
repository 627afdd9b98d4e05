#pragma once
// The head of an HTTP/1.x response for clients that read bytes themselves (a blocking TLS
// read loop, say) and need only the status and a few headers. Beast stays in the .cpp.
//
//   httpio::ResponseHead head(16 << 10);
//   while (!head.Done()) {
//     n = read(...);
//     if (auto used = head.Feed({buf, n}); !used) return used.error();
//   }
//   if (head.Status() != 204) ...

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpio/limits.h"

namespace corvane::httpio {

class ResponseHead {
 public:
  // At most limit bytes of head (start line, fields and the empty line).
  explicit ResponseHead(std::size_t limit = Limits{}.head);
  ~ResponseHead();
  ResponseHead(const ResponseHead&) = delete;
  ResponseHead& operator=(const ResponseHead&) = delete;

  // Takes the next bytes of the response: how many of them belong to the head (what comes
  // after is the body's). ErrHeadTooLarge past the limit; the parser's text when malformed.
  base::Result<std::size_t> Feed(std::string_view bytes);
  bool Done() const;

  // Once done: the status code, the version (10 or 11) and the first field of a name (any
  // letter case; empty when absent).
  int Status() const;
  unsigned Version() const;
  std::string_view Header(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::httpio
