// The HTTP/1.1 server and client transport on real sockets: whole messages in one write, the
// request targets and heads the server refuses before any handler runs.

#include "http/server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "doubles/runtime.h"
#include "http/client.h"
#include "userspace/hostnet.h"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Guards only against a hang: a working server answers at once.
constexpr int kHangSeconds = 20;

// The certificate is built in memory, so the tests need no key files. The result carries the DER
// bytes and the key; the X509 object is only scaffolding and is freed here.
ServerCertificate SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The encoded version counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting a minute in the past makes the certificate valid at once; it lasts an hour.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // The signature covers the fields set above, so signing comes after all of them.
  X509_sign(x, key, EVP_sha256());
  // The first call, with a null output, only measures; the second writes into the string. It moves
  // the pointer it is given past the output, hence the separate p.
  std::string der(static_cast<std::size_t>(i2d_X509(x, nullptr)), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  X509_free(x);
  return ServerCertificate{{der}, std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

// A blocked read on this descriptor fails after the timeout, so a silent peer ends in a failed
// check and not a hang.
void SetReceiveTimeout(int fd) {
  timeval tv{kHangSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Answers "raw_path|path|raw_query|body".
class Echo final : public Handler {
 public:
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    // Counted before anything can fail, so an unchanged count proves that the handler was not
    // entered.
    ++calls;
    std::string body;
    if (r.body) {
      auto all = co_await ReadAll(*r.body, 1 << 20);
      if (!all) {
        w.WriteHeader(500);
        co_return;
      }
      body = std::move(*all);
    }
    const std::string out = r.raw_path + "|" + r.path + "|" + r.raw_query + "|" + body;
    // The length has to be set before WriteHeader, which sends off the status and the fields.
    w.header().Set("Content-Length", std::to_string(out.size()));
    w.WriteHeader(200);
    co_await w.Write(AsBytes(out));
  }
  // Atomic because the handler runs on the test runtime while the test's own thread reads the
  // count.
  std::atomic<int> calls{0};
};

// One TLS connection to the server: request is written in one piece, the reply read to the
// end of the connection.
class H1Exchange : public ::testing::Test {
 protected:
  // The server side has to be running before SSL_connect, which blocks until the handshake is
  // answered. The reply ends when the server closes, so a request should ask for that, as Head
  // does with "Connection: close".
  std::string Exchange(const std::string& request) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // fds[0] goes to the server's connection here; this function closes only fds[1].
    auto served =
        asio::co_spawn(asio::make_strand(corvane::testing::TestRuntime().Io()),
                       server_.ServeConn(userspace::NewSocketConn(fds[0])), asio::use_future);
    SetReceiveTimeout(fds[1]);
    ::signal(SIGPIPE, SIG_IGN);
    // An OpenSSL client context does not verify the peer by default, so the self-signed
    // certificate is accepted.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fds[1]);
    std::string reply;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
                                     static_cast<int>(request.size())) {
      char buf[4096];
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        // Zero or less covers a close, an error and the receive timeout alike; whatever has
        // arrived by then is returned.
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
    } else {
      ADD_FAILURE() << "TLS: " << ERR_error_string(ERR_get_error(), nullptr);
    }
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fds[1]);
    // Our end is closed first, so a server still reading sees the end of the stream and ServeConn
    // can finish.
    EXPECT_EQ(served.wait_for(std::chrono::seconds(kHangSeconds)), std::future_status::ready);
    return reply;
  }

  // Declared before server_, which is built from it, so it is constructed first and destroyed
  // last.
  Echo echo_;
  Server server_{echo_, SelfSigned(), {"http/1.1"}};
};

// Each line in extra must bring its own CRLF, since the blank line that ends the head is added
// straight after it.
std::string Head(std::string_view method, std::string_view target, std::string_view extra = {}) {
  std::string out(method);
  out += " ";
  out += target;
  out += " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
  out += extra;
  out += "\r\n";
  return out;
}

TEST_F(H1Exchange, ChunkedBodyInOnePieceIsReadWhole) {
  const std::string reply =
      Exchange(Head("POST", "/up", "Transfer-Encoding: chunked\r\n") +
               "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  // Matching from the blank line on shows that the body holds the answer alone, with no chunk
  // size, extension or trailer in it.
  EXPECT_TRUE(reply.ends_with("\r\n\r\n/up|/up||hello world")) << reply;
}

TEST_F(H1Exchange, TargetsWithOneReadingOnly) {
  // The raw path keeps its escapes and the path is decoded: "/p%2Fq" reads as "/p/q". An absolute
  // target loses its scheme and host, and "/" stands in for a missing path. Braces, "|" and "^"
  // pass in a query, while braces and "|" are refused in a path.
  const struct {
    std::string method;
    std::string target;
    std::string answer;  // empty: refused with 400 before the handler
  } cases[] = {
      {"GET", "/a%20b/c?x=1&y=/?:@!$'()*+,;=", "/a%20b/c|/a b/c|x=1&y=/?:@!$'()*+,;=|"},
      {"GET", "/~user/a.b_c-d", "/~user/a.b_c-d|/~user/a.b_c-d||"},
      {"GET", "/a?", "/a|/a||"},
      {"GET", "http://h.example:8080/p%2Fq?r", "/p%2Fq|/p/q|r|"},
      {"GET", "https://h.example", "/|/||"},
      {"OPTIONS", "*", "*|*||"},
      {"CONNECT", "h.example:443", "h.example:443|h.example:443||"},
      {"CONNECT", "/api/v1/pods", "/api/v1/pods|/api/v1/pods||"},
      {"GET", "/secret#x", ""},
      {"GET", "/secret?a#x", ""},
      {"GET", "/a%zz", ""},
      {"GET", "/a%2", ""},
      {"GET", "/a|b", ""},
      {"GET", "/a?q={x}|y^z", "/a|/a|q={x}|y^z|"},
      {"GET", "/a{x}", ""},
      {"GET", "/a\"b", ""},
      {"GET", "/a\\b", ""},
      {"GET", "/caf\xc3\xa9", ""},
      {"GET", "a/b", ""},
      {"GET", "http://h/a#b", ""},
      {"GET", "1http://h/a", ""},
      {"CONNECT", "h.example:443#x", ""},
  };
  for (const auto& c : cases) {
    // The count runs on over all the rows, so each refusal is compared with the value just before
    // it.
    const int before = echo_.calls.load();
    const std::string reply = Exchange(Head(c.method, c.target));
    if (c.answer.empty()) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.target << ": " << reply;
      EXPECT_EQ(echo_.calls.load(), before) << c.target;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << c.target << ": " << reply;
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.answer)) << c.target << ": " << reply;
    }
  }
}

TEST_F(H1Exchange, HeadsWithTooManyFieldsOrConnectionTokensGet431) {
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return out;
  };
  auto tokens = [](int n) {
    std::string out = "Connection: close";
    // Starts at 1 because "close" is the first token: tokens(31) gives close and t1 to t30.
    for (int i = 1; i < n; ++i) out += ", t" + std::to_string(i);
    return out + "\r\n";
  };
  // Host and Connection are two fields of every head, and its Connection "close" a token.
  EXPECT_TRUE(Exchange(Head("GET", "/", fields(998))).starts_with("HTTP/1.1 200 "));
  // 998 + 2 = 1000 fields pass and 1001 do not. Tokens are summed over both Connection fields: 31
  // + 1 = 32 pass and 33 do not.
  EXPECT_TRUE(Exchange(Head("GET", "/", fields(999))).starts_with("HTTP/1.1 431 "));
  EXPECT_TRUE(Exchange(Head("GET", "/", tokens(31))).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(Exchange(Head("GET", "/", tokens(32))).starts_with("HTTP/1.1 431 "));
  // Only the two accepted requests reached the handler; the 431 replies were sent without it.
  EXPECT_EQ(echo_.calls.load(), 2);
}

// The client transport against an upstream played by the test on the other end of a socket.
TEST(Transport, ChunkedResponseInOnePieceIsReadWhole) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::atomic<int> dials{0};
  TransportOptions o;
  // Plain HTTP/1.1 lets the test play the upstream with bare read and write calls.
  o.plaintext = true;
  o.try_http2 = false;
  o.dial = [&](const base::Context&, std::string_view,
               std::string_view) -> base::Result<std::shared_ptr<userspace::Conn>> {
    // There is only one socket pair, so fds[0] can be handed out once; another dial gets an error.
    if (dials++ > 0) return base::Error::New("one connection only");
    return userspace::NewSocketConn(fds[0]);
  };
  Transport t(o);
  // The body, or "error: " and the error.
  auto round_trip = [&t](std::string raw_path) -> Task<std::string> {
    Request r;
    r.method = "GET";
    // The path is taken by value because the coroutine runs after the call that made it has
    // returned, when a reference to the argument would dangle.
    r.raw_path = raw_path;
    r.host = "127.0.0.1:80";
    auto res = co_await t.RoundTrip(r);
    if (!res) co_return "error: " + res.error().Message();
    auto all = co_await ReadAll(*res->body, 1 << 20);
    co_return all ? *all : "error: " + all.error().Message();
  };
  auto strand = asio::make_strand(corvane::testing::TestRuntime().Io());

  // A path the next hop would read differently is never sent.
  const std::string refused =
      asio::co_spawn(strand, round_trip("/secret#x"), asio::use_future).get();
  EXPECT_TRUE(refused.starts_with("error: ")) << refused;
  // No dial at all shows that the path was refused before connecting, and leaves the one
  // connection for the next request.
  EXPECT_EQ(dials.load(), 0);

  // Not waited for yet: the request cannot finish until the test has answered it below.
  auto got = asio::co_spawn(strand, round_trip("/c"), asio::use_future);
  SetReceiveTimeout(fds[1]);
  // Read byte by byte up to the blank line; a timeout or a close also ends the loop, and the check
  // on the head then fails.
  std::string head;
  char ch;
  while (!head.ends_with("\r\n\r\n") && ::read(fds[1], &ch, 1) == 1) head.push_back(ch);
  EXPECT_TRUE(head.starts_with("GET /c HTTP/1.1\r\n")) << head;
  const std::string reply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  ASSERT_EQ(::write(fds[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  // The upstream keeps the connection open: the body must end from what was sent.
  const bool in_time =
      got.wait_for(std::chrono::seconds(kHangSeconds)) == std::future_status::ready;
  ::close(fds[1]);
  // Taken before the socket was closed, so a body that ended only because of the close fails here.
  // The close itself lets get() return even then.
  EXPECT_TRUE(in_time);
  EXPECT_EQ(got.get(), "hello world");
}

}  // namespace
}  // namespace corvane::http
