/*
 * Serves the daemon's state as Prometheus text over a small HTTP server. ServeDaemonMetrics checks
 * the address, binds a listener and hands it to ServeMetricsListener, whose accept loop closes a
 * connection from the overlay or gives it to ServeMetricsConn as a task of its own. A GET or HEAD
 * of /metrics calls the snapshot function once, and WriteDaemonMetrics renders the result through
 * Family and PromSample, so one answer is built from one snapshot. The snapshot function is copied
 * into each connection's task, so it must bear calls from several connections that are open at
 * once.
 */
#include "managed/metrics.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cmath>
#include <set>

#include "base/context_asio.h"
#include "base/format.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/utf8.h"
#include "httpio/beast.h"
#include "svclog/svclog.h"

namespace corvane::managed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace log = base::log;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// With as_tuple an awaited operation returns its error as the first element and does not throw it,
// which the loops below rely on to stop or retry.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr base::Duration kListenRetry = 30s;
// Bounds the arrival of a whole request head, while kIdleTimeout bounds the quiet time before a
// further request on a kept-alive connection.
constexpr auto kReadHeaderTimeout = 5s;
constexpr auto kWriteTimeout = 10s;
constexpr auto kIdleTimeout = 60s;
constexpr std::size_t kMaxHeaderBytes = 8192;
// The wait after failed accepts in a row doubles from here to the ceiling: 5, 10, 20, 40, 80, 160,
// 320, 640, then 1000 ms for each further one.
constexpr auto kAcceptRetryMin = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::milliseconds(1000);

// FromOverlay matches callers against both prefixes. ValidateMetricsAddr tests only the IPv6 one,
// because the IPv4 range lies outside the private blocks and fails there without a test of its
// own.
const base::Prefix kOverlay4 = base::MustParsePrefix("100.64.0.0/10");
const base::Prefix kOverlay6 = base::MustParsePrefix("fd48:e067:47b4::/48");

// Accepts plain decimal digits only, so a sign, a space or a service name such as "http" fails.
// ServeDaemonMetrics later runs std::stoi on the same text and relies on this check for it not to
// throw.
bool ParsePort(std::string_view text) {
  // Five digits give at most 99999, so v cannot overflow before the range check below. Leading
  // zeros pass as long as they fit: "00080" is port 80.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Writes the HELP and TYPE lines of one metric. Call it once per name and before that name's
// samples, since the text format wants a family's lines together; help goes out unescaped, so it
// must hold no line feed or backslash.
void Family(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

const char* Bool(bool b) {
  return b ? "1" : "0";
}

}  // namespace

// Returns an empty error for a usable address. Wrong host choices wrap ErrMetricsAddr, so a caller
// can tell them from a malformed host:port or a bad port, which do not.
base::Error ValidateMetricsAddr(std::string_view text) {
  std::string_view host, port;
  if (!base::SplitHostPort(text, &host, &port)) {
    return base::Errorf("metrics address %q must be host:port: %w", text,
                        base::Error::New("missing port in address"));
  }
  if (!ParsePort(port)) {
    return base::Errorf("metrics address %q needs a port between 1 and 65535", text);
  }
  // The one name accepted, and it is never looked up: ServeDaemonMetrics replaces it with the IPv4
  // loopback address.
  if (host == "localhost") return {};
  // An empty host, as in ":9100", would bind every interface, the overlay's included.
  if (host.empty()) return base::Errorf("%w: %q listens on every interface", ErrMetricsAddr, text);
  auto ip = base::ParseAddr(host);
  if (!ip.ok())
    return base::Errorf("%w: %q is not an IP address or localhost", ErrMetricsAddr, host);
  const base::Addr a = *ip;
  // IPv4-mapped forms are refused even when the address inside them is private. The overlay's IPv6
  // prefix lies in the unique-local range and so counts as private, which is why it has to be
  // taken out by name.
  if (!a.Is4In6() && (a.IsLoopback() || a.IsPrivate()) && !kOverlay6.Contains(a)) return {};
  return base::Errorf("%w: %q", ErrMetricsAddr, text);
}

// Unmap comes first so that an IPv4 peer seen through an IPv6 socket, in its mapped form, is still
// compared with the IPv4 prefix.
bool FromOverlay(base::Addr remote) {
  const base::Addr a = remote.Unmap();
  return kOverlay4.Contains(a) || kOverlay6.Contains(a);
}

std::string PromLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_invalid = false;
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    // A size of 1 is what marks a decoding failure: a genuine U+FFFD in the text takes three bytes
    // and is copied like any other character. For example, "a", two bad bytes and "b" come out as
    // "a", one U+FFFD and "b".
    if (r.rune == base::kRuneError && r.size == 1) {
      // A run of invalid bytes becomes one replacement character.
      if (!in_invalid) base::AppendRune(out, base::kRuneError);
      in_invalid = true;
      text.remove_prefix(1);
      continue;
    }
    // Ends the run, so bad bytes on either side of a good character give one replacement each.
    in_invalid = false;
    if (r.size == 1) {
      switch (text[0]) {
        case '\\':
          out.append("\\\\");
          break;
        case '"':
          out.append("\\\"");
          break;
        case '\n':
          out.append("\\n");
          break;
        default:
          out.push_back(text[0]);
      }
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

// Prometheus spells the special values NaN, +Inf and -Inf, so they are handled before the general
// number format.
std::string PromFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return base::FormatFloat(v, 'g', -1);
}

// Only label values are escaped; name, value and label names go out as given and must already be
// valid. A call with "version" and "1.2" yields name{version="1.2"} value, and one without labels
// leaves the braces out.
void PromSample(std::string& out, std::string_view name, std::string_view value,
                const std::vector<std::string_view>& labels) {
  out.append(name);
  if (!labels.empty()) {
    out.push_back('{');
    // Steps over name and value pairs; the i + 1 bound keeps labels[i + 1] inside the vector when
    // the count is odd.
    for (std::size_t i = 0; i + 1 < labels.size(); i += 2) {
      if (i > 0) out.push_back(',');
      out.append(labels[i]).append("=\"").append(PromLabelValue(labels[i + 1])).push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(value).push_back('\n');
}

// Appends to out and never clears it. The families come in a fixed order, and a block whose data
// is absent is left out whole and not reported as zero.
void WriteDaemonMetrics(std::string& out, std::string_view version, bool connected,
                        const std::optional<HostMetric>& host,
                        const std::vector<daemon::DeviceNode>& devices, double uptime) {
  // Stays null when the list holds no local device; the gateway and exit-node gauges then read 0.
  // The pointers here point into devices, which must not change during the call.
  const daemon::DeviceNode* local = nullptr;
  std::vector<const daemon::DeviceNode*> peers;
  for (const auto& d : devices) {
    if (d.is_local_device) {
      local = &d;
    } else {
      peers.push_back(&d);
    }
  }
  Family(out, "corvane_build_info", "Version of the running Corvane daemon.", "gauge");
  PromSample(out, "corvane_build_info", "1", {"version", version});
  Family(out, "corvane_uptime_seconds", "Seconds since the daemon started.", "gauge");
  PromSample(out, "corvane_uptime_seconds", PromFloat(uptime));
  Family(out, "corvane_connected", "1 while the data plane is connected.", "gauge");
  PromSample(out, "corvane_connected", Bool(connected));
  Family(out, "corvane_gateway", "1 while this device is a Gateway of a Site.", "gauge");
  PromSample(out, "corvane_gateway", Bool(local && local->is_connector));
  Family(out, "corvane_exit_node", "1 while this device is an Exit Node.", "gauge");
  PromSample(out, "corvane_exit_node", Bool(local && local->is_exit_node));
  // No host sample drops the host families, and a sample without gateway data drops only the
  // gateway ones.
  if (host) {
    Family(out, "corvane_cpu_usage_percent", "CPU used by the daemon at the last network report.",
           "gauge");
    PromSample(out, "corvane_cpu_usage_percent", PromFloat(host->cpu_percent));
    Family(out, "corvane_memory_usage_percent",
           "Memory used by the daemon at the last network report, as a share of the host or "
           "container limit.",
           "gauge");
    PromSample(out, "corvane_memory_usage_percent", PromFloat(host->ram_percent));
    Family(out, "corvane_active_tunnels",
           "Peers configured on the data plane at the last network report.", "gauge");
    PromSample(out, "corvane_active_tunnels", std::to_string(host->active_tunnels));
    if (host->gateway) {
      const auto& g = *host->gateway;
      Family(out, "corvane_gateway_receive_kbps",
             "Average traffic received from peers over the last report interval, in kilobits per "
             "second.",
             "gauge");
      PromSample(out, "corvane_gateway_receive_kbps", std::to_string(g.throughput_rx_kbps));
      Family(out, "corvane_gateway_transmit_kbps",
             "Average traffic sent to peers over the last report interval, in kilobits per "
             "second.",
             "gauge");
      PromSample(out, "corvane_gateway_transmit_kbps", std::to_string(g.throughput_tx_kbps));
      Family(out, "corvane_controlplane_rtt_seconds",
             "Round trip of the last heartbeat to the Corvane control plane.", "gauge");
      // Cast before the division to keep the fraction: 25 ms becomes 0.025 s, where whole-number
      // division would give 0.
      PromSample(out, "corvane_controlplane_rtt_seconds",
                 PromFloat(static_cast<double>(g.latency_ms) / 1000));
    }
  }
  // Without peers the per-peer families would be headers with no samples.
  if (peers.empty()) return;
  // The returned views point into the device, not at copies, so they hold while devices does. Both
  // labels go on each peer sample, so peers that share a hostname still form separate series by
  // node_id.
  auto labels = [](const daemon::DeviceNode* p) {
    return std::vector<std::string_view>{"node_id", p->node_id, "peer", p->hostname};
  };
  Family(out, "corvane_peer_online", "1 while the peer is online.", "gauge");
  for (const auto* p : peers) PromSample(out, "corvane_peer_online", Bool(p->is_online), labels(p));
  Family(out, "corvane_peer_relayed",
         "1 while traffic to the peer goes through a Relay, 0 while it is direct.", "gauge");
  for (const auto* p : peers) {
    // Any other mode gives no sample, as 0 would claim a direct path.
    if (p->connection_mode != "direct" && p->connection_mode != "relay") continue;
    PromSample(out, "corvane_peer_relayed", Bool(p->connection_mode == "relay"), labels(p));
  }
  Family(out, "corvane_peer_receive_bytes_total",
         "Bytes received from the peer since the data plane started.", "counter");
  for (const auto* p : peers) {
    PromSample(out, "corvane_peer_receive_bytes_total", std::to_string(p->rx_bytes), labels(p));
  }
  Family(out, "corvane_peer_transmit_bytes_total",
         "Bytes sent to the peer since the data plane started.", "counter");
  for (const auto* p : peers) {
    PromSample(out, "corvane_peer_transmit_bytes_total", std::to_string(p->tx_bytes), labels(p));
  }
  Family(out, "corvane_peer_latency_seconds", "Last measured round trip to the peer.", "gauge");
  for (const auto* p : peers) {
    // A peer without a measurement is left out, since 0 would read as an instant round trip.
    if (!p->latency_ms) continue;
    PromSample(out, "corvane_peer_latency_seconds", PromFloat(*p->latency_ms / 1000), labels(p));
  }
}

namespace {

template <class Res>
void CommonHeaders(Res& res, std::string_view content_type) {
  res.set(bhttp::field::content_type, content_type);
}

// A scrape has no body: the head is all the endpoint ever reads of a request.
const httpio::Limits kReadLimits{.head = kMaxHeaderBytes};

// Whether the head announces a body (chunked, or a length above zero).
bool HasBody(const bhttp::request_parser<bhttp::empty_body>& parser) {
  // A chunked request may carry no length, so it counts as having a body even if its first chunk
  // turns out to be the last. A Content-Length of 0 counts as none.
  if (parser.chunked()) return true;
  const auto length = parser.content_length();
  return length && *length > 0;
}

// Serves the requests of one connection until it closes, fails or times out.
asio::awaitable<void> ServeMetricsConn(base::Context ctx, tcp::socket socket,
                                       MetricsSnapshotFunc snapshot) {
  beast::tcp_stream stream(std::move(socket));
  httpio::Reader reader(kReadLimits);
  for (bool first = true;; first = false) {
    // Bytes left over from the previous read are the start of a pipelined request. Waiting for
    // more would stall it, so the idle wait is taken only with an empty buffer.
    if (!first && reader.Buffer().size() == 0) {
      // Between requests the connection may sit idle; the next head then has its own bound.
      stream.expires_after(kIdleTimeout);
      auto [ec, n] = co_await stream.async_read_some(reader.Buffer().prepare(1024), kTuple);
      if (ec || ctx.Done()) break;
      reader.Buffer().commit(n);
    }
    // A parser handles a single message, so each request gets a new one. The request and the
    // target view below belong to it and end with this pass of the loop.
    bhttp::request_parser<bhttp::empty_body> parser;
    reader.Prepare(parser);
    stream.expires_after(kReadHeaderTimeout);
    if (auto ec = co_await reader.ReadHeader(stream, parser); ec) break;
    if (ctx.Done()) break;
    const auto& req = parser.get();
    // A body is never read: the answer says so and the connection ends with it, so no client
    // can make the endpoint hold what it sends.
    const bool body = HasBody(parser);
    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    // An unread body would be taken for the start of the next request, so such a connection must
    // not be reused.
    res.keep_alive(req.keep_alive() && !body);
    const std::string_view target = req.target();
    // Drops the query: "/metrics?x=1" is cut at index 8, and without a '?' find gives npos and the
    // whole target stays.
    const std::string_view path = target.substr(0, target.find('?'));
    const bool head = req.method() == bhttp::verb::head;
    const bool get_or_head = req.method() == bhttp::verb::get || head;
    if (path != "/metrics") {
      res.result(bhttp::status::not_found);
      CommonHeaders(res, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      res.body() = "404 page not found\n";
    } else if (get_or_head && body) {
      res.result(bhttp::status::bad_request);
      CommonHeaders(res, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      res.body() = "request body not allowed\n";
    } else if (get_or_head) {
      res.result(bhttp::status::ok);
      CommonHeaders(res, "text/plain; version=0.0.4; charset=utf-8");
      // Taken only for a request that will be answered with metrics, so wrong paths and methods
      // cost no snapshot.
      const MetricsSnapshot s = snapshot();
      WriteDaemonMetrics(res.body(), s.version, s.connected, s.host, s.devices, s.uptime);
    } else {
      res.result(bhttp::status::method_not_allowed);
      res.set(bhttp::field::allow, "GET, HEAD");
      CommonHeaders(res, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      res.body() = "method not allowed\n";
    }
    // Sets Content-Length from the body, so it has to follow the last change to it.
    res.prepare_payload();
    stream.expires_after(kWriteTimeout);
    // HEAD gets the same headers as GET, the length included, but split mode lets the header be
    // written alone.
    if (head && !body) {
      bhttp::response_serializer<bhttp::string_body> sr(res);
      sr.split(true);
      if (auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple); ec) break;
    } else {
      if (auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple); ec) break;
    }
    if (!res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// Accepts until ctx ends (no error) or the listener is gone; each connection a task of conns, and
// one from the overlay closed unanswered. A failed accept (out of descriptors, a connection reset
// before it was taken) is logged as the server's error and retried after a back-off, as the
// local API does.
asio::awaitable<base::Error> AcceptMetrics(base::Context ctx, tcp::acceptor& acceptor,
                                           MetricsSnapshotFunc snapshot, base::TaskGroup* conns) {
  auto ex = co_await asio::this_coro::executor;
  base::Error result;
  base::CancellationBinding cancel_on(ctx, ex);
  asio::steady_timer backoff(ex);
  auto delay = kAcceptRetryMin;
  for (;;) {
    auto [ec, sock] =
        co_await acceptor.async_accept(asio::bind_cancellation_slot(cancel_on.slot(), kTuple));
    // Checked before ec, because a cancelled accept also fails with operation_aborted and would
    // otherwise be returned as an error at a normal stop.
    if (ctx.Done()) break;
    // With ctx still live, these two mean the acceptor itself is closed or cancelled, so a retry
    // could not succeed.
    if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) {
      result = base::Error::Wrap("accept", base::Error::New(ec.message()));
      break;
    }
    if (ec) {
      svclog::HTTPErrorLog("daemon.metrics")
          .Write(base::Sprintf("http: Accept error: %s; retrying in %s", ec.message(),
                               base::FormatDuration(delay)));
      backoff.expires_after(delay);
      // Bound to the same slot as the accept, so a stop does not have to sit out the delay.
      co_await backoff.async_wait(asio::bind_cancellation_slot(cancel_on.slot(), kTuple));
      if (ctx.Done()) break;
      delay = std::min(delay * 2, kAcceptRetryMax);
      continue;
    }
    // One good accept ends the back-off; the next failure starts at 5 ms again.
    delay = kAcceptRetryMin;
    boost::system::error_code rec;
    const auto remote = sock.remote_endpoint(rec);
    if (!rec) {
      const auto ip = remote.address();
      base::Addr a = ip.is_v4() ? base::Addr::From4(ip.to_v4().to_bytes())
                                : base::Addr::From16(ip.to_v6().to_bytes());
      // Checked before a task exists, so an overlay caller costs no reader and gets no bytes back.
      if (FromOverlay(a)) {
        sock.close(rec);
        continue;
      }
    }
    // The lambda refers to this iteration's sock and moves it into the coroutine's own parameter,
    // so it must be called before the iteration ends. A refused connection is logged and the loop
    // goes on.
    if (base::Error err = conns->Spawn([&sock, snapshot](base::Context c) {
          return ServeMetricsConn(std::move(c), std::move(sock), snapshot);
        })) {
      log::Warn("metrics.conn.refused", {{"err", err}});
    }
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_return result;
}

asio::awaitable<base::Error> ServeMetricsListener(base::Context ctx, tcp::acceptor& acceptor,
                                                  MetricsSnapshotFunc snapshot) {
  // The accept loop holds a pointer to conns and a reference to the acceptor, so both have to live
  // in frames that outlast it.
  base::TaskGroup conns(co_await asio::this_coro::executor, ctx, "metrics");
  co_return co_await conns.JoinAfter(AcceptMetrics(ctx, acceptor, std::move(snapshot), &conns));
}

}  // namespace

asio::awaitable<base::Error> ServeDaemonMetrics(base::Context ctx, std::string addr,
                                                MetricsSnapshotFunc snapshot) {
  if (base::Error err = ValidateMetricsAddr(addr)) co_return err;
  auto ex = co_await asio::this_coro::executor;
  std::string_view host, port;
  // The result needs no check, as ValidateMetricsAddr has split the same text. The views point
  // into addr, which this coroutine owns.
  base::SplitHostPort(addr, &host, &port);
  const std::string host_text = host == "localhost" ? "127.0.0.1" : std::string(host);
  const auto ip = asio::ip::make_address(host_text);
  const auto port_number = static_cast<unsigned short>(std::stoi(std::string(port)));
  std::set<std::string> seen;
  for (;;) {
    // A new acceptor for each attempt, so a half-opened one from a failed try is closed before the
    // next.
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    const tcp::endpoint ep(ip, port_number);
    acceptor.open(ep.protocol(), ec);
    // Must come before bind to have an effect. Each step runs only if the last one succeeded, so
    // ec keeps the first failure.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      log::Info("metrics.listen.started", {{"addr", addr}});
      // Only listening is retried: once it succeeds, the outcome of serving is the result of the
      // whole call.
      co_return co_await ServeMetricsListener(ctx, acceptor, snapshot);
    }
    const base::Error err = base::Error::Wrap("listen tcp " + addr, base::Error::New(ec.message()));
    // insert reports false for a message already seen, so each distinct failure is logged once as
    // an error and its repeats at debug level.
    const bool repeat = !seen.insert(err.Message()).second;
    log::Log(repeat ? base::LogLevel::kDebug : base::LogLevel::kError, "metrics.listen.retrying",
             {{"addr", addr}, {"err", err}, {"retry_in", kListenRetry}});
    asio::steady_timer timer(ex, kListenRetry);
    base::CancellationBinding cancel_on(ctx, ex);
    co_await timer.async_wait(asio::bind_cancellation_slot(cancel_on.slot(), kTuple));
    if (ctx.Done()) co_return base::Error{};
  }
}

}  // namespace corvane::managed
