/*
 * Supplies what HTTP connections run on: a wake-up signal for coroutines, a byte-counting stream
 * below TLS, and OpenSSL contexts with a time-limited handshake. Signal and Handshake each race a
 * timer against another event and share heap state with the timer's handler, which may run late.
 * OpenSSL gets only raw pointers to the ALPN preferences and the certificate chooser, so the
 * returned shared_ptr owns them along with the context and must be held while handshakes use it.
 */
#include "http/io.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"

namespace corvane::http::internal {

using boost::system::error_code;

// ---- Signal ----

struct Signal::State {
  // One slot in the channel: two Notify calls before a Wait give one wake-up.
  explicit State(asio::any_io_executor ex) : ch(ex, 1), timer(ex) {}
  asio::experimental::concurrent_channel<void(error_code)> ch;
  asio::steady_timer timer;
};

Signal::Signal(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}

Signal::~Signal() {
  error_code ignored;
  st_->timer.cancel();
  st_->ch.close();
}

void Signal::Notify() {
  st_->ch.try_send(error_code{});
}

asio::awaitable<bool> Signal::Wait(base::MonoTime deadline) {
  // The coroutine's own reference keeps the channel and timer alive if the Signal is destroyed
  // during the wait; nothing after this line touches this.
  auto st = st_;
  for (;;) {
    bool got = false;
    error_code got_ec;
    st->ch.try_receive([&](error_code ec) {
      got = true;
      got_ec = ec;
    });
    if (got && !got_ec) co_return true;
    // The only place that returns false. A timeout message merely wakes the loop, and the clock
    // decides here; a Notify received just above wins even when the deadline has passed.
    if (deadline != base::MonoTime{} && std::chrono::steady_clock::now() >= deadline) {
      co_return false;
    }
    if (got) continue;  // a timeout left from an earlier wait
    if (deadline != base::MonoTime{}) {
      st->timer.expires_at(deadline);
      // A weak reference, so that a pending timer handler does not keep the state alive after the
      // Signal and its waiters are gone.
      std::weak_ptr<State> weak = st;
      st->timer.async_wait([weak](error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->ch.try_send(asio::error::timed_out);
      });
    }
    auto [ec] = co_await st->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (deadline != base::MonoTime{}) st->timer.cancel();
    if (!ec) co_return true;
    if (ec != asio::error::timed_out) {
      // The channel closed under us: the owner is going away.
      co_return true;
    }
  }
}

// ---- NetStream ----

NetStream::NetStream(executor_type ex, std::shared_ptr<userspace::Conn> conn)
    : stream_(std::make_unique<userspace::proxyio::Stream>(std::move(ex), conn)) {
  // Counts only when a kernel socket carries the connection, since otherwise bytes would be
  // counted twice. A conn that is no ByteCounter leaves counter_ null, which CountedHandler skips.
  // The raw pointer does not keep conn alive.
  if (stream_->socket() != nullptr) counter_ = dynamic_cast<ByteCounter*>(conn.get());
}

// ---- TLS ----

namespace {

// ALPN wire form: length-prefixed names.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string out;
  for (const std::string& p : protos) {
    // The length must fit in one byte, so names are limited to 255 bytes. "h2" and "http/1.1" give
    // 3 + 9 = 12 bytes: 2, "h2", 8, "http/1.1".
    out.push_back(static_cast<char>(p.size()));
    out += p;
  }
  return out;
}

struct AlpnPrefs {
  std::string wire;
};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* prefs = static_cast<const AlpnPrefs*>(arg);
  // Our order wins: the first of ours that the client offers.
  const std::string& ours = prefs->wire;
  // The outer loop walks our names and the inner one the client's: with ours "h2", "http/1.1" and
  // an offer of "http/1.1", "h2", the result is "h2".
  for (std::size_t i = 0; i < ours.size();) {
    const unsigned char len = static_cast<unsigned char>(ours[i]);
    for (unsigned int j = 0; j < inlen;) {
      const unsigned char clen = in[j];
      // A length that runs past the end of the client's list ends the scan before memcmp could
      // read beyond it.
      if (j + 1 + clen > inlen) break;
      if (clen == len && std::memcmp(in + j + 1, ours.data() + i + 1, len) == 0) {
        *out = in + j + 1;
        *outlen = clen;
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1 + clen;
    }
    i += 1 + len;
  }
  // No common protocol does not fail the handshake: it goes on without ALPN, and Negotiated
  // returns an empty string.
  return SSL_TLSEXT_ERR_NOACK;
}

base::Error SslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  // Only the oldest error is reported; the rest are dropped so that a later SSL call on this
  // thread does not pick them up.
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return base::Errorf("%s: %s", what, buf);
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> ServerContext(const ServerCertificate& cert,
                                                          std::vector<std::string> alpn) {
  if (cert.chain_der.empty() || !cert.key) return base::Error::New("tls: no server certificate");
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  for (std::size_t i = 0; i < cert.chain_der.size(); ++i) {
    // d2i_X509 advances the pointer it is given, hence the separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(cert.chain_der[i].data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.chain_der[i].size()));
    if (x == nullptr) return SslError("tls: certificate");
    // The first entry must be the server's own certificate: the others are attached to it as its
    // chain. Both calls take their own reference, so x is freed in either case.
    const int ok = i == 0 ? SSL_CTX_use_certificate(c, x) : SSL_CTX_add1_chain_cert(c, x);
    X509_free(x);
    if (ok != 1) return SslError("tls: certificate");
  }
  // Comes after the certificate so that OpenSSL can refuse a key that does not match it.
  if (SSL_CTX_use_PrivateKey(c, cert.key.get()) != 1) return SslError("tls: private key");
  if (!alpn.empty()) {
    // The preferences live as long as the context: kept in its ex_data slot's owner below.
    auto prefs = std::make_shared<AlpnPrefs>(AlpnPrefs{AlpnWire(alpn)});
    SSL_CTX_set_alpn_select_cb(c, SelectAlpn, prefs.get());
    // Tie the preferences' life to the context's.
    std::shared_ptr<ssl::context> holder(ctx.get(), [ctx, prefs](ssl::context*) {});
    return holder;
  }
  return ctx;
}

namespace {

struct ChooseState {
  CertificateFunc choose;
  AlpnPrefs alpn;
};

// Loads the certificate into this one connection, leaving the context that other connections share
// unchanged.
base::Error UseCertificate(SSL* ssl, const ServerCertificate& cert) {
  if (cert.chain_der.empty() || !cert.key) return base::Error::New("tls: no server certificate");
  for (std::size_t i = 0; i < cert.chain_der.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(cert.chain_der[i].data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.chain_der[i].size()));
    if (x == nullptr) return SslError("tls: certificate");
    const int ok = i == 0 ? SSL_use_certificate(ssl, x) : SSL_add1_chain_cert(ssl, x);
    X509_free(x);
    if (ok != 1) return SslError("tls: certificate");
  }
  if (SSL_use_PrivateKey(ssl, cert.key.get()) != 1) return SslError("tls: private key");
  return {};
}

// Called for every ClientHello, with or without a server name in it.
int ChooseCertificate(SSL* ssl, int* alert, void* arg) {
  const auto* st = static_cast<const ChooseState*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // An exception must not unwind through OpenSSL's C code; it ends in the fatal alert below, as a
  // failed choice does.
  try {
    auto cert = st->choose(name != nullptr ? std::string_view(name) : std::string_view());
    // An Error tests true when it holds a failure, so the negation means the certificate was
    // installed.
    if (cert.ok() && !UseCertificate(ssl, *cert)) return SSL_TLSEXT_ERR_OK;
  } catch (...) {
  }
  ERR_clear_error();
  *alert = SSL_AD_HANDSHAKE_FAILURE;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> ServerContext(CertificateFunc choose,
                                                          std::vector<std::string> alpn) {
  if (!choose) return base::Error::New("tls: no certificate chooser");
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // No resumption: every handshake goes through the chooser.
  SSL_CTX_set_options(c,
                      SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  auto st = std::make_shared<ChooseState>(ChooseState{std::move(choose), {AlpnWire(alpn)}});
  SSL_CTX_set_tlsext_servername_callback(c, ChooseCertificate);
  SSL_CTX_set_tlsext_servername_arg(c, st.get());
  if (!alpn.empty()) SSL_CTX_set_alpn_select_cb(c, SelectAlpn, &st->alpn);
  // The deleter frees nothing itself: its captures keep ctx and st alive until the last copy of
  // holder is gone.
  std::shared_ptr<ssl::context> holder(ctx.get(), [ctx, st](ssl::context*) {});
  return holder;
}

base::Result<std::shared_ptr<ssl::context>> ClientContext(std::shared_ptr<CertPool> pool,
                                                          std::vector<std::string> alpn,
                                                          bool insecure) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  // Without a pool nothing is added to the context's store, so a verifying handshake has no roots
  // to trust.
  if (pool) {
    SSL_CTX_set1_cert_store(c, pool->store());
  }
  SSL_CTX_set_verify(c, insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!alpn.empty()) {
    const std::string wire = AlpnWire(alpn);
    // OpenSSL copies the list, so the local string may go out of scope.
    SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
  // Keep the pool alive with the context.
  std::shared_ptr<ssl::context> holder(ctx.get(), [ctx, pool](ssl::context*) {});
  return holder;
}

std::string Negotiated(TlsStream& s) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(s.native_handle(), &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

asio::awaitable<base::Error> Handshake(TlsStream& s, ssl::stream_base::handshake_type type,
                                       base::Duration limit) {
  // The timer's handler runs on the stream's strand, as this coroutine does: once done is set
  // it no longer touches the stream.
  struct Race {
    bool done = false;
    bool expired = false;
  };
  // Shared with the handler because cancel() cannot recall one that is already queued; it may run
  // after this coroutine's frame is gone.
  auto race = std::make_shared<Race>();
  asio::steady_timer timer(s.get_executor());
  timer.expires_after(limit);
  TlsStream* stream = &s;
  auto on_expiry = [race, stream](error_code ec) {
    if (ec || race->done) return;
    race->expired = true;
    stream->next_layer().Close();
  };
  timer.async_wait(on_expiry);
  auto [ec] = co_await s.async_handshake(type, asio::as_tuple(asio::use_awaitable));
  race->done = true;
  timer.cancel();
  // Checked before ec, because closing the stream makes the handshake fail with an error that
  // would hide the timeout. A handshake that finished just after expiry also counts as timed out,
  // as its connection is closed.
  if (race->expired) co_return base::Error::New("tls handshake: timed out");
  if (ec) co_return FromCode(ec, "tls handshake");
  co_return base::Error{};
}

// A plain end of stream and a TCP close without TLS close_notify both wrap ErrConnClosed; other
// errors carry only their message text.
base::Error FromCode(const error_code& ec, std::string_view op) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return base::Errorf("%s: %w", op, ErrConnClosed);
  }
  return base::Errorf("%s: %s", op, ec.message());
}

}  // namespace corvane::http::internal
