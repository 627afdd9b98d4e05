#pragma once
// The daemon's and direct mode's stop signal (Asio stays out of the public headers: only the
// two run loops include this).

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <utility>

#include "base/context.h"

namespace corvane::runtime {

// Ends a context on SIGINT or SIGTERM, and keeps both signals captured while it lives, so a
// second one during shutdown does not end the process early.
class SignalWatch {
 public:
  SignalWatch(boost::asio::io_context& io, base::CancelFunc cancel)
      : set_(io, SIGINT, SIGTERM), cancel_(std::move(cancel)) {
    Arm();
  }
  ~SignalWatch() {
    boost::system::error_code ignored;
    set_.cancel(ignored);
    set_.clear(ignored);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void Arm() {
    set_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      cancel_();
      Arm();
    });
  }
  boost::asio::signal_set set_;
  base::CancelFunc cancel_;
};

}  // namespace corvane::runtime
