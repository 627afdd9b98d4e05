#pragma once
// The control-plane client reaches its server through the shared HTTP transport
// (transport/transport.h); its names stay usable here.

#include "transport/transport.h"

namespace corvane::agent {

using transport::HttpRequest;
using transport::HttpResponse;
using transport::IsCredentialHeader;
using transport::ProxyFunc;
using transport::ProxyURL;
using transport::ReplyReadLimits;
using transport::ResolveFunc;
using transport::SystemResolver;
using transport::Transport;
using transport::TransportOptions;

}  // namespace corvane::agent
