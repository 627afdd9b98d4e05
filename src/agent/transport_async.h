#pragma once
// The shared transport's awaitable API under the control-plane client's names.

#include "agent/transport.h"
#include "transport/transport_async.h"

namespace corvane::agent {

using transport::DialAsync;
using transport::ReadAllAsync;
using transport::ReadAsync;
using transport::RoundTripAsync;

}  // namespace corvane::agent
