/*
 * Parses one HTTP/1.x message step by step on top of Beast, with a request or a response parser
 * behind the same calls. ParseHead is called until HeadDone(), copies Beast's result into head_
 * and has CheckHead apply stricter rules to it. ParseBody then decodes into the caller's buffer
 * until Done(). Both return the number of bytes they used; the caller drops those and offers the
 * rest again with what it reads next.
 */
#include "http/h1_parse.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <functional>
#include <variant>

#include "base/format.h"
#include "base/strings.h"

namespace corvane::http {

const base::Error ErrTooLarge = base::Error::New("http: message too large");
const base::Error ErrMalformed = base::Error::New("http: malformed message");

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct H1Parser::Impl {
  std::variant<bhttp::request_parser<bhttp::buffer_body>,
               bhttp::response_parser<bhttp::buffer_body>>
      parser;
  std::size_t head_fields = 0;
  // Set by on_chunk, because the Beast error raised there would otherwise be reported as
  // ErrMalformed; ParseBody reads this flag to answer ErrTooLarge.
  bool long_chunk_line = false;
  // Beast keeps a reference to it: it lives as long as the parser.
  std::function<void(std::uint64_t, boost::beast::string_view, boost::system::error_code&)>
      on_chunk;

  explicit Impl(Kind kind)
      : parser(kind == Kind::kRequest ? decltype(parser)(std::in_place_index<0>)
                                      : decltype(parser)(std::in_place_index<1>)) {}

  template <class F>
  decltype(auto) With(F&& f) {
    return std::visit(std::forward<F>(f), parser);
  }
};

namespace {

base::Error FromBeast(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::body_limit) {
    return ErrTooLarge;
  }
  return base::Errorf("%w: %s", ErrMalformed, ec.message());
}

base::Error Malformed(std::string_view why) {
  return base::Errorf("%w: %s", ErrMalformed, why);
}

}  // namespace

H1Parser::H1Parser(Kind kind, Limits limits)
    : kind_(kind), limits_(limits), impl_(std::make_unique<Impl>(kind)) {
  Impl* impl = impl_.get();
  const std::size_t chunk_line = limits_.chunk_line;
  // The size digits and the extensions of one chunk line, bounded however much is buffered.
  impl_->on_chunk = [impl, chunk_line](std::uint64_t, boost::beast::string_view ext,
                                       boost::system::error_code& ec) {
    // 16 is the room set aside for the size digits, since a 64-bit size has at most 16 significant
    // hex digits. With chunk_line at 4096, 4080 bytes of extensions pass and 4081 fail.
    if (ext.size() + 16 > chunk_line) {
      impl->long_chunk_line = true;
      ec = bhttp::error::bad_chunk_extension;
    }
  };
  impl_->With([&](auto& p) {
    p.on_chunk_header(impl->on_chunk);
    // Without eager parsing, put stops after the head, so no body byte is decoded before ParseBody
    // has supplied an output buffer.
    p.eager(false);
    // Beast takes a 32-bit limit; the clamp keeps a larger value from wrapping, where 2^32 + 5
    // would turn into 5.
    p.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_bytes, UINT32_MAX)));
    if (limits_.body_bytes) {
      p.body_limit(*limits_.body_bytes);
    } else {
      // Beast applies a default body limit of its own, so having none must be asked for.
      p.body_limit(boost::none);
    }
  });
}

H1Parser::~H1Parser() = default;

// Must come before the first ParseHead: Beast requires skip to be set before it has processed any
// bytes.
void H1Parser::SetHeadRequest() {
  head_request_ = true;
  impl_->With([](auto& p) { p.skip(true); });
}

// With the default limits this is 1048576 bytes until the head is done and 65538 afterwards. The
// extra 2 leave room for the CRLF that ends the previous chunk's data and is still unparsed when
// the next chunk line arrives.
std::size_t H1Parser::BufferLimit() const {
  if (!head_done_) return limits_.header_bytes;
  // A chunk line fits in the trailer allowance, which is the larger.
  return std::max(limits_.chunk_line, limits_.trailer_bytes) + 2;
}

base::Error H1Parser::CheckHead() {
  MessageHead& h = head_;
  if (h.version_major != 1 || h.version_minor > 1) return Malformed("unsupported HTTP version");
  if (limits_.header_fields && h.header.size() > *limits_.header_fields) return ErrTooLarge;
  if (limits_.connection_tokens) {
    std::size_t tokens = 0;
    for (std::string_view v : h.header.Values("Connection")) {
      for (const std::string& part : base::Split(v, ",")) {
        if (!base::TrimSpace(part).empty()) ++tokens;
      }
    }
    if (tokens > *limits_.connection_tokens) return ErrTooLarge;
  }
  for (const Field& f : h.header.fields()) {
    if (!ValidFieldName(f.name) || !ValidFieldValue(f.value)) return Malformed("bad header field");
  }
  const auto te = h.header.Values("Transfer-Encoding");
  if (!te.empty()) {
    // Only a plain "chunked" frames a body we can pass on safely: anything else is ambiguous
    // between us and the next hop.
    if (te.size() != 1 || !base::EqualFold(base::TrimSpace(te[0]), "chunked")) {
      return Malformed("unsupported transfer encoding");
    }
    if (h.version_minor == 0) return Malformed("transfer encoding in HTTP/1.0");
    if (h.header.Has("Content-Length"))
      return Malformed("both content length and transfer encoding");
  }
  // Every Content-Length value must agree (the parser already refuses differing ones; a value
  // that it took must be the only one in the end).
  const auto cl = h.header.Values("Content-Length");
  for (std::string_view v : cl) {
    for (const std::string& part : base::Split(v, ",")) {
      const std::string_view t = base::TrimSpace(part);
      // The comparison is on text: with a length of 5, the value "5, 5" passes and "05" fails. A
      // Content-Length for which the parser recorded no length is refused too.
      if (t.empty() || !h.content_length || t != std::to_string(*h.content_length)) {
        return Malformed("ambiguous content length");
      }
    }
  }
  if (h.content_length && *h.content_length > static_cast<std::uint64_t>(INT64_MAX)) {
    return Malformed("content length out of range");
  }
  if (kind_ == Kind::kRequest) {
    const auto hosts = h.header.Values("Host");
    if (hosts.size() > 1) return Malformed("more than one Host");
    if (hosts.empty() && h.version_minor == 1) return Malformed("missing Host");
    if (h.target.empty()) return Malformed("empty request target");
  }
  return {};
}

base::Result<std::size_t> H1Parser::ParseHead(std::span<const std::uint8_t> data, bool eof) {
  if (head_done_) return std::size_t{0};
  boost::system::error_code ec;
  std::size_t n = 0;
  impl_->With([&](auto& p) { n = p.put(boost::asio::const_buffer(data.data(), data.size()), ec); });
  if (ec == bhttp::error::need_more) {
    // The caller stops reading at this size, so asking for more would stall. Tested before eof, so
    // an oversized unfinished head is reported as too large.
    if (data.size() >= limits_.header_bytes) return ErrTooLarge;
    if (eof) return Malformed("connection ended inside the head");
    return n;
  }
  if (ec) return FromBeast(ec);
  bool header_done = false;
  impl_->With([&](auto& p) { header_done = p.is_header_done(); });
  if (!header_done) return n;

  // Set before CheckHead runs, so HeadDone() is also true for a head that was refused: callers
  // must look at the result first.
  head_done_ = true;
  MessageHead& h = head_;
  impl_->With([&](auto& p) {
    const auto& m = p.get();
    // Beast packs the version as major * 10 + minor: 11 becomes 1 and 1.
    h.version_major = static_cast<int>(m.version() / 10);
    h.version_minor = static_cast<int>(m.version() % 10);
    for (const auto& f : m) {
      h.header.Add(CanonicalKey(std::string_view(f.name_string().data(), f.name_string().size())),
                   std::string_view(f.value().data(), f.value().size()));
    }
    impl_->head_fields = static_cast<std::size_t>(std::distance(m.begin(), m.end()));
    h.keep_alive = p.keep_alive();
    h.chunked = p.chunked();
    if (auto len = p.content_length()) h.content_length = *len;
    if constexpr (std::is_same_v<std::decay_t<decltype(p)>,
                                 bhttp::request_parser<bhttp::buffer_body>>) {
      h.method = std::string(m.method_string());
      h.target = std::string(m.target());
    } else {
      h.status = static_cast<int>(m.result_int());
      h.reason = std::string(m.reason());
      // need_eof() holds when neither a length nor chunking marks the end of the body; a response
      // that is already complete has nothing left to read until close.
      h.until_close = p.need_eof() && !p.is_done();
    }
  });
  if (base::Error err = CheckHead()) return err;
  // A message without a body is complete at this point, so ParseBody will return an empty step for
  // it.
  impl_->With([&](auto& p) { done_ = p.is_done(); });
  return n;
}

base::Result<H1Parser::BodyStep> H1Parser::ParseBody(std::span<const std::uint8_t> data,
                                                     std::span<std::uint8_t> out, bool eof) {
  BodyStep step;
  if (!head_done_ || done_) return step;
  // The parser never sees more than one trailer part's worth at a time, so a trailer part (which
  // it needs whole) cannot grow past the limit, however much the caller buffered.
  const std::size_t window = limits_.trailer_bytes + 2;
  const bool capped = data.size() > window;
  if (capped) data = data.first(window);
  if (capped) eof = false;
  boost::system::error_code ec;
  impl_->With([&](auto& p) {
    auto& body = p.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    if (!data.empty())
      step.consumed = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
    // Beast lowers body.size by what it wrote: with 1000 bytes of out and 400 left, 600 were
    // produced. The pointer is then cleared so that the parser does not hold on to the caller's
    // buffer.
    step.produced = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    // The end of input is passed on only once every byte was taken. It completes a body that runs
    // until close; for an unfinished counted or chunked body Beast reports an error instead.
    if ((!ec || ec == bhttp::error::need_more) && eof && step.consumed == data.size() &&
        !p.is_done()) {
      ec = {};
      p.put_eof(ec);
    }
    done_ = p.is_done();
  });
  // A full out buffer is normal: the caller empties it and calls again.
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec == bhttp::error::need_more) {
    ec = {};
    if (step.consumed == 0 && step.produced == 0) {
      // Nothing moved: the parser waits for a whole chunk line or for the trailer part.
      const std::size_t held = data.size();
      if (held >= window) return ErrTooLarge;
      if (held > limits_.chunk_line + 2) {
        const void* crlf = nullptr;
        // Starts at 2 to step over the CRLF that closes the previous chunk's data. A later CRLF
        // means the chunk line is complete and the wait is for the trailer part, which may fill
        // the window. With default limits, more than 4098 bytes without one is an overlong chunk
        // line.
        for (std::size_t i = 2; i + 1 < held; ++i) {
          if (data[i] == '\r' && data[i + 1] == '\n') {
            crlf = &data[i];
            break;
          }
        }
        if (crlf == nullptr) return ErrTooLarge;
      }
      if (eof) return Malformed("connection ended inside the body");
    }
  }
  if (ec && impl_->long_chunk_line) return ErrTooLarge;
  if (ec) return FromBeast(ec);
  if (done_) {
    impl_->With([&](auto& p) {
      const auto& m = p.get();
      std::size_t i = 0;
      for (const auto& f : m) {
        if (i++ < impl_->head_fields) continue;
        trailers_.Add(
            CanonicalKey(std::string_view(f.name_string().data(), f.name_string().size())),
            std::string_view(f.value().data(), f.value().size()));
      }
    });
  }
  return step;
}

}  // namespace corvane::http
