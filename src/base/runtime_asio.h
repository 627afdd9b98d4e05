#pragma once
// The coroutine side of the Runtime: include it only where coroutines are started (it brings
// in Asio).
//
//   auto cfg = base::RunBlocking(*rt, FetchConfig(ctx, url));   // a one-shot command-line mode

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/runtime.h"

namespace corvane::base {

// A new strand of rt's loop: what one task's handlers run on, one at a time.
inline boost::asio::any_io_executor NewStrand(Runtime& rt) {
  return boost::asio::make_strand(rt.Io());
}

// Runs op on a strand of rt's loop and blocks the calling thread until it completes: its value,
// or its exception rethrown. For one-shot command-line modes and for the blocking forms kept
// for callers on threads of their own. Throws std::logic_error on one of rt's own threads,
// where waiting would take a thread from the loop (or never end).
namespace internal {
// co_spawn wants results it can default-construct.
template <class T>
boost::asio::awaitable<std::optional<T>> Boxed(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace internal

template <class T>
T RunBlocking(Runtime& rt, boost::asio::awaitable<T> op) {
  if (rt.InLoop()) throw std::logic_error("RunBlocking called on an event-loop thread");
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(NewStrand(rt), std::move(op), boost::asio::use_future).get();
  } else {
    auto done = boost::asio::co_spawn(NewStrand(rt), internal::Boxed(std::move(op)),
                                      boost::asio::use_future);
    return std::move(*done.get());
  }
}

}  // namespace corvane::base
