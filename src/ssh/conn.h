#pragma once
// SSH connections as coroutines on an event loop: the server and client handshakes with user
// authentication, and the connection protocol (channels with windows, global and channel
// requests passed by name with their want-reply flag and payload).
//
//   auto conn = ssh::Conn::New(executor, ssh::NewSocketStream(executor, fd));
//   conn->SetDeadline(steady_clock::now() + 30s);
//   if (auto err = co_await conn->ServerHandshake(config)) ...;
//   while (auto open = co_await conn->AcceptChannel()) {
//     auto ch = co_await open->Accept();
//     auto n = co_await (*ch)->Read(buffer);
//   }
//
// Each connection works on a strand: the executor it is made with when that is a strand,
// else a new one. Every operation may be awaited from any executor and moves itself onto the
// connection's strand; awaited from that strand it runs at once, so two connections relayed
// into each other on one strand cost no hand-over between threads. Close, SetDeadline and
// Request::Reply may be called from any thread.
//
// Limits: a peer that sends a packet above the size limit, stalls in the middle of a packet,
// keeps more channel opens or requests unanswered than allowed, or leaves the answers to its
// messages unread is disconnected; channel opens beyond the channel limit are refused.
//
// Include this header only where coroutines use connections: it brings in Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ssh/keys.h"
#include "ssh/transport.h"

namespace corvane::ssh {

namespace asio = boost::asio;

// The byte stream a connection runs over; called only from the connection's strand.
class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte, or an error (the end of the stream is one).
  virtual asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) = 0;
  // All of buf, or an error.
  virtual asio::awaitable<base::Error> Write(std::span<const std::uint8_t> buf) = 0;
  virtual void Close() = 0;
};

// A completion condition for asio::async_write that writes all of a buffer in as few system
// calls as the socket takes (the default writes at most 64 KiB per call).
struct WholeWrites {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::size_t{1} << 30;
  }
};

// A connected socket (taken over) as a stream.
std::unique_ptr<Stream> NewSocketStream(const asio::any_io_executor& ex, int fd);

extern const base::Error ErrConnClosed;     // "ssh: connection closed"
extern const base::Error ErrChannelClosed;  // "ssh: channel closed"
extern const base::Error ErrEOF;            // "EOF"
extern const base::Error ErrTimeout;        // "ssh: i/o timeout"
extern const base::Error ErrLimit;          // "ssh: peer exceeded a limit"

// An authentication refusal that shows the member a banner (As<BannerError>).
struct BannerError {
  std::string message;
};
// A channel open the other side refused (As<OpenChannelError>).
struct OpenChannelError {
  std::uint32_t reason = 0;
  std::string message;
};
// "administratively prohibited" and the other reason names.
std::string OpenFailureText(std::uint32_t reason);

struct Limits {
  // Channels open or being opened; a peer's open beyond it is refused. Each may hold a window
  // of data, so this bounds what one connection can make the process buffer.
  std::size_t max_channels = 256;
  // Channel opens from the peer that are not answered yet.
  std::size_t max_pending_opens = 64;
  // Global requests of the peer, and requests on one channel, not answered yet.
  std::size_t max_pending_requests = 64;
  // How long the rest of a packet may take once its first byte is in.
  std::chrono::steady_clock::duration packet_stall = std::chrono::seconds(60);
  // Output waiting for the peer beyond which the peer is not read any more (channel writers
  // stop well below it: only answers to the peer's own messages reach it), and how long that
  // may last before the peer is disconnected.
  std::size_t max_output = 8 * 1024 * 1024;
  std::chrono::steady_clock::duration output_stall = std::chrono::seconds(60);
  // What each channel lets the peer send ahead, and the largest data packet it takes.
  std::uint32_t window = 2 * 1024 * 1024;
  std::uint32_t max_packet = 32 * 1024;
};

struct ServerConfig {
  TransportConfig transport;  // host keys, version, algorithms (server is set here)
  Limits limits;
  int max_auth_tries = 3;
  // Text shown before the first attempt is answered (empty: none), given the login name.
  std::function<std::string(std::string_view user)> banner;
  // Judges a "none" attempt: no error accepts it, an error (with BannerError for a banner)
  // refuses it. No other method is offered; refusals list none.
  std::function<asio::awaitable<base::Error>(std::string user)> none_auth;
};

struct ClientConfig {
  TransportConfig transport;  // version, algorithms (server is cleared here)
  Limits limits;
  std::string user;
  // Public-key authentication with this key or certificate; without one, the "none" method.
  std::shared_ptr<Signer> signer;
  // Judges the server's host key (or certificate): no error accepts it.
  std::function<asio::awaitable<base::Error>(const PublicKey& key)> host_key_check;
};

class Conn;
class Channel;
struct ConnCore;
struct ChanCore;
struct ReplySlot;
struct OpenSlot;

// A request of the peer: a global request or one on a channel.
class Request {
 public:
  Request();
  Request(std::string type, bool want_reply, std::string payload, std::shared_ptr<ReplySlot> slot);
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  std::string type;
  bool want_reply = false;
  std::string payload;
  // Answers once (later calls do nothing); nothing is sent when no reply is wanted. Answers
  // leave in the order the requests came. A request dropped unanswered is answered failure.
  void Reply(bool ok, std::string_view reply_payload = {});

 private:
  std::shared_ptr<ReplySlot> slot_;
};

// A channel the peer asks to open; answer with Accept or Reject (dropping it rejects it).
class NewChannel {
 public:
  NewChannel(std::shared_ptr<ConnCore> conn, std::shared_ptr<OpenSlot> slot);
  ~NewChannel();
  NewChannel(NewChannel&&) noexcept;
  NewChannel& operator=(NewChannel&&) noexcept;

  const std::string& type() const;
  const std::string& extra() const;
  asio::awaitable<base::Result<std::shared_ptr<Channel>>> Accept();
  asio::awaitable<base::Error> Reject(std::uint32_t reason, std::string message);

 private:
  std::shared_ptr<ConnCore> conn_;
  std::shared_ptr<OpenSlot> slot_;
};

class Channel {
 public:
  explicit Channel(std::shared_ptr<ChanCore> core);
  ~Channel();

  const std::string& type() const;
  // Data (Read) and standard error (ReadStderr): at least one byte, or ErrEOF at the end.
  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf);
  asio::awaitable<base::Result<std::size_t>> ReadStderr(std::span<std::uint8_t> buf);
  // Waits for the peer's window as needed.
  asio::awaitable<base::Error> Write(std::span<const std::uint8_t> buf);
  asio::awaitable<base::Error> WriteStderr(std::span<const std::uint8_t> buf);
  // End of data from this side.
  asio::awaitable<base::Error> CloseWrite();
  asio::awaitable<base::Error> Close();
  // The peer's next request; none once the channel is closed.
  asio::awaitable<std::optional<Request>> NextRequest();
  // Sends a request; with want_reply waits for the answer (true for success).
  asio::awaitable<base::Result<bool>> SendRequest(std::string type, bool want_reply,
                                                  std::string payload);

 private:
  std::shared_ptr<ChanCore> core_;
};

class Conn {
 public:
  // A connection over stream, not started, on ex if it is a strand, else on a new strand of ex.
  static std::shared_ptr<Conn> New(const asio::any_io_executor& ex, std::unique_ptr<Stream> stream);
  ~Conn();

  // Ends the connection at t unless it is set again first; a default time point clears it.
  void SetDeadline(std::chrono::steady_clock::time_point t);

  // The whole handshake as server or client, authentication included. On error the
  // connection is closed.
  asio::awaitable<base::Error> ServerHandshake(ServerConfig config);
  asio::awaitable<base::Error> ClientHandshake(ClientConfig config);

  // The peer's next channel open or global request; none once the connection has ended.
  asio::awaitable<std::optional<NewChannel>> AcceptChannel();
  asio::awaitable<std::optional<Request>> NextGlobalRequest();

  // Opens a channel; a refusal carries OpenChannelError.
  asio::awaitable<base::Result<std::shared_ptr<Channel>>> OpenChannel(std::string type,
                                                                      std::string extra);
  // Sends a global request; with want_reply waits for the answer: success and its payload.
  asio::awaitable<base::Result<std::pair<bool, std::string>>> SendRequest(std::string type,
                                                                          bool want_reply,
                                                                          std::string payload);

  // Ends the connection after what was already sent has gone out (bounded). Idempotent.
  void Close();
  // Completes once the connection has ended.
  asio::awaitable<void> Wait();
  // Completes once it has ended and its stream is closed: what was queued has gone out (or the
  // time for that has passed).
  asio::awaitable<void> Finished();
  // Why it ended; no error while it runs.
  base::Error Err() const;

  // Facts of the finished handshake.
  std::string SessionID() const;
  std::string PeerVersion() const;
  Negotiated Algorithms() const;
  std::string User() const;

 private:
  explicit Conn(std::shared_ptr<ConnCore> core);
  std::shared_ptr<ConnCore> core_;
};

}  // namespace corvane::ssh
