/*
 * Relays an upgraded stream between a member and the API server, recording pod exec and attach
 * output on the way. ServeStream filters the offered subprotocols, creates a StreamRecorder,
 * upgrades towards the API server, and takes over the member's connection only once that
 * succeeded. Two copy coroutines then share one StreamPipe: server bytes pass the recorder's
 * server tap before the member gets them, and member bytes are shown to a client tap that looks
 * for resizes. A recorder is either discarded before relaying starts, or started, fed by the taps
 * and closed after both copies ended.
 */
#include "pam/kube_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/client.h"
#include "http/reverse_proxy.h"
#include "pam/kube.h"

namespace corvane::pam {

namespace {

struct RecordableEntry {
  std::string_view name;
  bool base64;
};
// Names are lower case and matched exactly, so callers lower the name first. The flag says whether
// payloads are base64 text behind an ASCII channel digit or raw bytes behind a channel byte.
constexpr RecordableEntry kRecordable[] = {
    {"v5.channel.k8s.io", false},       {"v4.channel.k8s.io", false},    {"channel.k8s.io", false},
    {"v4.base64.channel.k8s.io", true}, {"base64.channel.k8s.io", true},
};

constexpr std::string_view kBearerProtocol = "base64url.bearer.authorization.k8s.io.";
constexpr std::int64_t kServerMessageLimit = 1048576;
constexpr std::int64_t kResizeMessageLimit = 4096;
constexpr std::size_t kTitleCommandLimit = 256;
constexpr std::string_view kUnparsable =
    "\r\n[corvane: recording stopped, the gateway couldn't parse the rest of the stream]\r\n";

// Writes one unmasked WebSocket frame, as servers send them; first holds the FIN bit and opcode.
// Lengths over 125 use a marker byte and then big-endian bytes: a 300-byte payload gets 126, 0x01,
// 0x2C.
void AppendFrame(std::string& out, std::uint8_t first, std::string_view payload) {
  out.push_back(static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(127));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  }
  out.append(payload);
}

// A terminal size member: an integer from 0 to 65,535; anything else fails the message.
std::optional<std::uint32_t> SizeMember(const boost::json::value& v) {
  if (v.is_int64()) {
    const std::int64_t n = v.as_int64();
    if (n < 0 || n > 65535) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_uint64()) {
    if (v.as_uint64() > 65535) return std::nullopt;
    return static_cast<std::uint32_t>(v.as_uint64());
  }
  return std::nullopt;
}

}  // namespace

bool RecordableProtocol(std::string_view protocol, bool* base64) {
  for (const RecordableEntry& e : kRecordable) {
    if (protocol == e.name) {
      if (base64 != nullptr) *base64 = e.base64;
      return true;
    }
  }
  return false;
}

// Splits the offers at commas and keeps their order and spelling; only the comparisons use lower
// case. An interactive stream offering "v4.channel.k8s.io, foo" keeps just the first.
std::vector<std::string> StreamProtocols(const std::vector<std::string>& offered,
                                         bool interactive) {
  std::vector<std::string> out;
  for (const std::string& value : offered) {
    for (const std::string& part : base::Split(value, ",")) {
      const std::string_view entry = base::TrimSpace(part);
      if (entry.empty()) continue;
      const std::string lower = base::ToLower(entry);
      // Such an entry carries a bearer token from the member, which must not travel on to the API
      // server next to the gateway's own credentials.
      if (lower.starts_with(kBearerProtocol)) continue;
      if (interactive && !RecordableProtocol(lower)) continue;
      out.emplace_back(entry);
    }
  }
  return out;
}

std::optional<ChannelMessage> ChannelData(std::span<const std::uint8_t> message, bool base64) {
  if (message.empty()) return std::nullopt;
  const std::string_view rest(reinterpret_cast<const char*>(message.data()) + 1,
                              message.size() - 1);
  ChannelMessage out;
  if (!base64) {
    out.channel = message[0];
    out.data = std::string(rest);
    return out;
  }
  // The digit '1' becomes channel 1. A character that isn't a digit gives a number outside 0 to 9,
  // which the recorder's channel checks ignore.
  out.channel = static_cast<int>(message[0]) - '0';
  auto decoded = base::Base64Decode(rest);
  if (!decoded) return std::nullopt;
  out.data = std::move(*decoded);
  return out;
}

// Builds an error message on channel 3 followed by a close frame. The v4 and v5 protocols expect a
// JSON Status there; the others get the plain text, which also remains if the writer fails.
std::string StreamClosingFrames(std::string_view protocol, bool base64, std::string_view message) {
  std::string payload(message);
  if (protocol.starts_with("v4.") || protocol.starts_with("v5.")) {
    base::JsonWriter w;
    w.BeginObject();
    w.Member("code", 503);
    w.Member("message", message);
    w.Key("metadata").BeginObject().EndObject();
    w.Member("reason", "ServiceUnavailable");
    w.Member("status", "Failure");
    w.EndObject();
    if (w.ok()) payload = w.Take();
  }
  std::string out;
  if (base64) {
    AppendFrame(out, 0x81, "3" + base::Base64Encode(payload));
  } else {
    AppendFrame(out, 0x82, std::string(1, '\x03') + payload);
  }
  // A close frame with a two-byte body: 0x03E8 is code 1000, normal closure.
  out.append("\x88\x02\x03\xe8", 4);
  return out;
}

std::string StreamTitle(std::string_view user, std::string_view resource_name,
                        std::string_view subresource, std::string_view ns, std::string_view pod,
                        const std::vector<std::string>& command) {
  // For example "user@cluster $ kubectl exec dev/web -- ls -l". Only the joined command is cut to
  // the limit, not the names before it.
  std::string t = std::string(user) + "@" + std::string(resource_name) + " $ kubectl " +
                  std::string(subresource) + " " + std::string(ns) + "/" + std::string(pod);
  if (!command.empty()) {
    std::string joined;
    for (const std::string& c : command) {
      if (!joined.empty()) joined += ' ';
      joined += c;
    }
    t += " -- " + base::CutText(joined, kTitleCommandLimit);
  }
  return t;
}

// ---- the recorder ----

StreamRecorder::StreamRecorder(StreamOwner owner, std::unique_ptr<Recording> rec, bool tty,
                               std::string title)
    : owner_(std::move(owner)), tty_(tty), rec_(std::move(rec)) {
  header_.width = 80;
  header_.height = 24;
  header_.title = std::move(title);
}

// Has to run before the copies begin, because it installs the tap callbacks and fixes the payload
// encoding they use.
void StreamRecorder::Start(std::string_view selected) {
  protocol_ = std::string(selected);
  RecordableProtocol(protocol_, &base64_);
  server_tap_.max_message = kServerMessageLimit;
  server_tap_.on_message = [this](std::span<const std::uint8_t> m) { ServerMessage(m); };
  server_tap_.on_stop = [this] { ServerUnparsable(); };
  const bool b64 = base64_;
  client_tap_.max_message = kResizeMessageLimit;
  // Lets through only channel 4, the resize channel, so typed input on channel 0 isn't passed to
  // ClientMessage().
  client_tap_.accept = [b64](std::uint8_t first) { return b64 ? first == '4' : first == 4; };
  client_tap_.on_message = [this](std::span<const std::uint8_t> m) { ClientMessage(m); };
  // With a terminal, the header waits for the first resize or output, so it can hold the real
  // size.
  if (!tty_) {
    std::lock_guard lk(mu_);
    OpenLocked();
  }
}

// Requires mu_ held. The flag is set before the write, so a failed header isn't tried again;
// opened_ then stays false and Close() returns no name.
void StreamRecorder::OpenLocked() {
  if (header_done_) return;
  header_done_ = true;
  if (rec_->WriteHeader(header_)) return;
  opened_ = true;
  if (owner_.note_recording) owner_.note_recording(rec_->name());
}

void StreamRecorder::ServerMessage(std::span<const std::uint8_t> m) {
  std::lock_guard lk(mu_);
  auto msg = ChannelData(m, base64_);
  if (!msg) return;
  // Channel 3 carries the stream's final status. Remembering it keeps EndStream() from sending a
  // second one.
  if (msg->channel == 3) saw_error_ = true;
  if ((msg->channel != 1 && msg->channel != 2) || msg->data.empty()) return;
  OpenLocked();
  // The recording had already failed, perhaps while writing the header just above, so the cut goes
  // before this message and the member doesn't see output that wasn't recorded.
  if (base::Error err = rec_->Err()) {
    failure_ = err;
    server_tap_.CutBefore();
    return;
  }
  if (base::Error err = rec_->Output(msg->channel == 2 ? 1 : 0, msg->data)) {
    OutputFailedLocked(err);
  }
}

// Requires mu_ held. kErrOutputNotRecorded puts the cut before the current message; with other
// errors that message counts as recorded and is still delivered.
void StreamRecorder::OutputFailedLocked(const base::Error& err) {
  failure_ = err;
  // The member sees exactly what was recorded.
  if (err.Is(kErrOutputNotRecorded)) {
    server_tap_.CutBefore();
  } else {
    server_tap_.CutAfter();
  }
}

void StreamRecorder::ServerUnparsable() {
  std::lock_guard lk(mu_);
  OpenLocked();
  if (base::Error err = rec_->Output(0, kUnparsable)) OutputFailedLocked(err);
}

// Takes a resize such as {"Width":120,"Height":40}. A value SizeMember() refuses drops the whole
// message, and so does a zero or absent dimension, so no half-set size is used.
void StreamRecorder::ClientMessage(std::span<const std::uint8_t> m) {
  auto msg = ChannelData(m, base64_);
  if (!msg || msg->channel != 4) return;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(msg->data, ec);
  if (ec || !doc.is_object()) return;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  for (const auto& member : doc.as_object()) {
    // Member names match without regard to case, as the API server's decoder does.
    const bool is_width = base::EqualFold(member.key(), "Width");
    const bool is_height = base::EqualFold(member.key(), "Height");
    if (!is_width && !is_height) continue;
    auto v = SizeMember(member.value());
    if (!v) return;
    (is_width ? width : height) = *v;
  }
  if (width == 0 || height == 0) return;
  std::lock_guard lk(mu_);
  // Once the header is written its size is fixed, so later sizes go to the recording as resizes.
  if (header_done_) {
    rec_->resize(width, height);
    return;
  }
  header_.width = static_cast<int>(width);
  header_.height = static_cast<int>(height);
  OpenLocked();
}

std::string StreamRecorder::EndStream() {
  base::Error failure;
  bool saw_error = false;
  {
    std::lock_guard lk(mu_);
    failure = failure_;
    saw_error = saw_error_;
  }
  base::log::Warn("pam.kubernetes.stream.recording_stopped", {{"session_id", owner_.session_id},
                                                              {"resource_id", owner_.resource_id},
                                                              {"err", failure},
                                                              {"action", "close_stream"}});
  // Frames are sent only after a clean cut: bytes added inside an unfinished WebSocket frame would
  // be read as its payload. If the API server already sent an error status, it must not be
  // followed by another.
  if (!server_tap_.CutClean() || saw_error) return {};
  std::string message;
  if (failure.Is(kErrRecordingLimit)) {
    message = "The session reached its recording limit, so the Corvane Gateway for " +
              owner_.resource_name + " closed this stream.";
  } else {
    message = "The Corvane Gateway for " + owner_.resource_name +
              " can't write recordings anymore, so it closed this stream. Ask your Corvane admin.";
  }
  return StreamClosingFrames(protocol_, base64_, message);
}

std::string StreamRecorder::Close() {
  std::lock_guard lk(mu_);
  // A stream without output still leaves a valid recording.
  OpenLocked();
  rec_->CloseWithNote("");
  return opened_ ? rec_->name() : std::string();
}

void StreamRecorder::Discard() {
  std::lock_guard lk(mu_);
  rec_->Discard();
}

// ---- serving a stream ----

namespace {

const base::Error kErrStreamRejectedToken =
    base::Error::New("api server rejected the gateway service account token");

constexpr auto kStreamDialLimit = std::chrono::seconds(15);

// The two copy tasks of one stream and how the second tells the first it ended.
struct StreamPipe {
  explicit StreamPipe(boost::asio::any_io_executor ex) : wake(ex) {}
  std::shared_ptr<http::HijackedConn> up;
  std::shared_ptr<http::HijackedConn> member;
  // Owned by ServeStream, which waits for server_done before it closes and frees the recorder;
  // null when not recording.
  StreamRecorder* recorder = nullptr;
  // A signal rather than a timeout: it is set to the furthest time and cancelled when the server
  // copy ends.
  boost::asio::steady_timer wake;
  bool server_done = false;
};

// API server → member, through the server tap and its cut when recording.
http::Task<void> CopyFromServer(std::shared_ptr<StreamPipe> p) {
  std::vector<std::uint8_t> buf(32 << 10);
  std::optional<CutReader> cut;
  if (p->recorder != nullptr) {
    std::shared_ptr<http::HijackedConn> up = p->up;
    ReadFunc read = [up](std::span<std::uint8_t> b) { return up->Read(b); };
    cut.emplace(std::move(read), p->recorder->ServerTap());
  }
  for (;;) {
    base::Result<std::size_t> n = std::size_t{0};
    if (cut) {
      n = co_await cut->Read(std::span<std::uint8_t>(buf.data(), buf.size()));
    } else {
      n = co_await p->up->Read(std::span<std::uint8_t>(buf.data(), buf.size()));
    }
    if (!n) break;
    if (*n > 0) {
      base::Error err = co_await p->member->Write(std::span<const std::uint8_t>(buf.data(), *n));
      if (err) break;
    }
    // The bytes in front of the cut have been written by now, so the closing frames follow them in
    // order. The check stands outside the size test, so a cut that comes with no bytes is noticed
    // too.
    if (cut && cut->Done()) {
      const std::string frames = p->recorder->EndStream();
      if (!frames.empty()) co_await p->member->Write(http::AsBytes(frames));
      break;
    }
  }
  // Closing both ends makes the other copy's pending read or write end as well.
  p->member->Close();
  p->up->Close();
  // The flag comes before the cancel, because WaitServerCopy() tests it on waking and would
  // otherwise go back to sleep.
  p->server_done = true;
  p->wake.cancel();
}

// Member → API server; the client tap sees a copy when recording.
http::Task<void> CopyFromMember(std::shared_ptr<StreamPipe> p) {
  std::vector<std::uint8_t> buf(32 << 10);
  for (;;) {
    auto n = co_await p->member->Read(std::span<std::uint8_t>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    const std::span<const std::uint8_t> got(buf.data(), *n);
    if (p->recorder != nullptr) p->recorder->ClientTap().Write(got);
    if (base::Error err = co_await p->up->Write(got)) break;
  }
  // Without closing the API server's side, the server copy could stay in its read and
  // WaitServerCopy() would not return.
  p->up->Close();
  p->member->Close();
}

http::Task<void> WaitServerCopy(std::shared_ptr<StreamPipe> p) {
  while (!p->server_done) {
    p->wake.expires_at(boost::asio::steady_timer::time_point::max());
    // The cancelled wait reports an error; taking it into ec keeps it from being thrown.
    boost::system::error_code ec;
    co_await p->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

// Copies a non-101 answer to the member.
http::Task<void> CopyResponse(http::ResponseWriter& w, http::Response& res) {
  for (const http::Field& f : res.header.fields()) {
    if (base::EqualFold(f.name, "Upgrade") || base::EqualFold(f.name, "Connection") ||
        base::EqualFold(f.name, "Keep-Alive") || base::EqualFold(f.name, "Transfer-Encoding"))
      continue;
    w.header().Add(f.name, f.value);
  }
  w.WriteHeader(res.status);
  std::vector<std::uint8_t> buf(32 << 10);
  for (;;) {
    auto n = co_await res.body->Read(std::span<std::uint8_t>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    auto wrote = co_await w.Write(std::span<const std::uint8_t>(buf.data(), *n));
    if (!wrote) break;
  }
  res.body->Close();
}

}  // namespace

// Returns an empty pointer, not an error, when recording is off, so callers have to test both.
base::Result<std::unique_ptr<StreamRecorder>> KubeSession::NewStreamRecorder(
    const http::Request& r, const std::string& user, const RequestInfo& info) {
  const RecordingOptions& ro = proxy.options().recording;
  if (ro.mode == kRecordingOff) return std::unique_ptr<StreamRecorder>();
  const bool tty = QueryFlag(r, "tty");
  auto rec = Recording::CreateRecording(ro, budget, NextRecordingName(), !tty, proxy.options().now);
  if (!rec) return rec.error();
  std::vector<std::string> command;
  if (info.resource == "pods" && info.subresource == "exec") command = r.QueryValues("command");
  StreamOwner owner;
  owner.session_id = id;
  owner.resource_id = resource.id;
  owner.resource_name = resource.name;
  owner.note_recording = [this](std::string_view name) { NoteRecording(name); };
  return std::make_unique<StreamRecorder>(
      std::move(owner), std::move(*rec), tty,
      StreamTitle(user, resource.name, info.subresource, info.kube_namespace, info.name, command));
}

// Serves one upgrade from start to end and returns after both directions closed. Refusals before
// Hijack() go out as ordinary HTTP replies; after it, rec can't send one and failures just close
// the connections.
http::Task<void> KubeSession::ServeStream(StatusRecorder& rec, http::Request& r,
                                          const std::string& user,
                                          const std::vector<std::string>& groups,
                                          std::shared_ptr<http::CertPool> roots,
                                          const Resource& res, const std::string& token,
                                          const RequestInfo& info, KubernetesRequest& audit) {
  const bool websocket = base::EqualFold(r.header.Get("Upgrade"), "websocket");
  std::vector<std::string> offered;
  for (std::string_view v : r.header.Values("Sec-Websocket-Protocol")) offered.emplace_back(v);
  // Other upgrades, such as port forwarding, are relayed without a recorder and aren't held to the
  // recordable protocols.
  const bool interactive = info.resource == "pods" && info.StreamsTerminal();
  const std::vector<std::string> protocols = StreamProtocols(offered, interactive);
  if (interactive && !websocket) {
    // SPDY and anything else: a plain request, so the API server's own refusals reach the
    // member, and its 400 (it would have switched) becomes the upgrade message.
    co_await ServeRequest(rec, r, user, groups, std::move(roots), res, token, info, audit, true,
                          nullptr);
    co_return;
  }
  if (interactive && protocols.empty()) {
    co_await DenyUnrecordable(rec, r, audit);
    co_return;
  }
  std::unique_ptr<StreamRecorder> recorder;
  if (interactive) {
    auto made = NewStreamRecorder(r, user, info);
    // Recording is prepared before the API server is contacted, so a command doesn't start if its
    // recording can't be created.
    if (!made) {
      co_await Fail(rec, r, audit, "recording_unavailable", made.error());
      co_return;
    }
    recorder = std::move(*made);
  }

  // A transport of its own: one HTTP/1.1 connection that the stream then keeps.
  http::TransportOptions to;
  to.dial = proxy.options().dial;
  to.roots = std::move(roots);
  to.server_name = "kubernetes.default.svc";
  // The Upgrade mechanism belongs to HTTP/1.1; HTTP/2 dropped it.
  to.try_http2 = false;
  to.handshake_timeout = kStreamDialLimit;
  to.max_idle_conns = 0;
  http::Transport transport(std::move(to));

  http::Request out;
  out.method = r.method;
  out.target = r.target;
  out.path = r.path;
  out.raw_path = r.raw_path;
  out.raw_query = r.raw_query;
  out.scheme = "https";
  out.host = TargetText(res.target);
  out.header = r.header;
  out.remote_addr = r.remote_addr;
  // Removes the member's Connection and Upgrade fields too, so both are set again after it.
  http::RemoveHopHeaders(out.header);
  out.header.Del("Host");
  out.header.Del("Content-Length");
  out.header.Set("Connection", "Upgrade");
  out.header.Set("Upgrade", r.header.Get("Upgrade"));
  SetImpersonation(out.header, token, user, groups);
  // An extension such as permessage-deflate would compress the payloads, and the taps couldn't
  // read channels from them.
  out.header.Del("Sec-Websocket-Extensions");
  out.header.Del("Sec-Websocket-Protocol");
  if (!protocols.empty()) {
    std::string joined;
    for (const std::string& p : protocols) {
      if (!joined.empty()) joined += ", ";
      joined += p;
    }
    out.header.Set("Sec-Websocket-Protocol", joined);
  }
  // Dial, handshake, request and response head within 15 s, ended early when the member goes.
  auto [limit_ctx, cancel_limit] = base::WithTimeout(r.ctx, kStreamDialLimit);
  out.ctx = limit_ctx;
  auto answer = co_await transport.RoundTrip(out);
  cancel_limit();
  if (!answer) {
    if (recorder) recorder->Discard();
    co_await Fail(rec, r, audit, "target_unreachable", answer.error());
    co_return;
  }
  http::Response& up_res = *answer;
  // A 401 that GatewayUnauthorized() attributes to the gateway's own token becomes a gateway
  // failure; another 401 is copied to the member below like any non-101 answer.
  if (up_res.status == 401) {
    const bool aimed = co_await GatewayUnauthorized(up_res, info);
    if (aimed) {
      up_res.body->Close();
      if (recorder) recorder->Discard();
      co_await Fail(rec, r, audit, "cluster_credentials_unavailable", kErrStreamRejectedToken);
      co_return;
    }
  }
  audit.outcome = "allowed";
  MarkProxied();
  if (up_res.status != 101 || !up_res.upgraded) {
    if (recorder) recorder->Discard();
    if (up_res.upgraded) up_res.upgraded->Close();
    co_await CopyResponse(rec, up_res);
    co_return;
  }
  std::shared_ptr<http::HijackedConn> up = std::move(up_res.upgraded);
  const std::string selected =
      base::ToLower(base::TrimSpace(up_res.header.Get("Sec-Websocket-Protocol")));
  // The API server's choice is checked again, since it could name none or one that wasn't offered.
  // The member hasn't been sent a 101 yet, so this can still be a normal refusal.
  if (interactive && !RecordableProtocol(selected)) {
    up->Close();
    if (recorder) recorder->Discard();
    co_await DenyUnrecordable(rec, r, audit);
    co_return;
  }

  rec.SetReadDeadline(base::MonoTime{});
  auto hijacked = rec.Hijack();
  if (!hijacked) {
    up->Close();
    if (recorder) recorder->Discard();
    co_return;
  }
  std::shared_ptr<http::HijackedConn> member(std::move(*hijacked));
  // Set by hand, because the 101 is written straight to the connection and not through rec.
  rec.status = 101;
  auto ex = co_await boost::asio::this_coro::executor;
  // Weak pointers, so a closer held by the session doesn't keep ended connections alive; the post
  // moves the closing onto this stream's executor.
  std::weak_ptr<http::HijackedConn> weak_up = up;
  std::weak_ptr<http::HijackedConn> weak_member = member;
  auto closer = [ex, weak_up, weak_member] {
    boost::asio::post(ex, [weak_up, weak_member] {
      if (auto c = weak_member.lock()) c->Close();
      if (auto c = weak_up.lock()) c->Close();
    });
  };
  if (!TrackStream(closer)) {
    member->Close();
    up->Close();
    if (recorder) recorder->Discard();
    co_return;
  }
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  // The API server's fields go through unchanged, among them Sec-WebSocket-Accept, which is
  // computed from the key the member sent.
  for (const http::Field& f : up_res.header.fields()) head += f.name + ": " + f.value + "\r\n";
  head += "\r\n";
  base::Error wrote = co_await member->Write(http::AsBytes(head));
  if (wrote) {
    member->Close();
    up->Close();
    UntrackStream();
    if (recorder) recorder->Discard();
    co_return;
  }
  // Relaying: the recording is kept from here on.
  if (recorder) recorder->Start(selected);
  base::log::Info("pam.kubernetes.stream.opened", {{"session_id", id},
                                                   {"resource_id", resource.id},
                                                   {"verb", info.verb},
                                                   {"namespace", info.kube_namespace},
                                                   {"name", info.name},
                                                   {"subresource", info.subresource},
                                                   {"recorded", recorder != nullptr}});
  auto pipe = std::make_shared<StreamPipe>(ex);
  pipe->up = up;
  pipe->member = member;
  pipe->recorder = recorder.get();
  boost::asio::co_spawn(ex, CopyFromServer(pipe), boost::asio::detached);
  co_await CopyFromMember(pipe);
  // Must come before Close(): the server copy may still be recording output or using the recorder
  // through the pipe.
  co_await WaitServerCopy(pipe);
  if (recorder) audit.recording = recorder->Close();
  UntrackStream();
  base::log::Info(
      "pam.kubernetes.stream.closed",
      {{"session_id", id}, {"resource_id", resource.id}, {"subresource", info.subresource}});
}

}  // namespace corvane::pam
