#pragma once
// Completing a coroutine's pending wait from another thread: the completion is posted to the
// executor the coroutine runs on. Include only in .cpp files.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>

namespace corvane::dnsd {

template <class Handler>
std::function<void(bool)> Poster(Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  auto h = std::make_shared<Handler>(std::move(handler));
  return [h, ex](bool v) { boost::asio::post(ex, [h, v]() mutable { std::move (*h)(v); }); };
}

}  // namespace corvane::dnsd
