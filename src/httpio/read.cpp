// The limits of a Reader and of ResponseHead. No coroutines here: the fuzz build instruments
// this file, and the parsers' limits are what it is fuzzed for.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <string_view>

#include "httpio/beast.h"
#include "httpio/head.h"

namespace corvane::httpio {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr const char* kTexts[] = {
    "",
    "http: message head too large",
    "http: chunk line too long",
    "http: trailer too large",
    "http: body too large",
};

class CategoryImpl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.httpio"; }
  std::string message(int ev) const override {
    if (ev > 0 && ev < static_cast<int>(std::size(kTexts))) return kTexts[ev];
    return "http: unknown error";
  }
};

// One read's worth: what a body streams through in one step.
constexpr std::size_t kReadChunk = 64 << 10;

std::uint32_t HeaderLimit(std::size_t head) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(head, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

const base::Error ErrHeadTooLarge = base::Error::New(kTexts[1]);
const base::Error ErrChunkLineTooLong = base::Error::New(kTexts[2]);
const base::Error ErrTrailerTooLarge = base::Error::New(kTexts[3]);
const base::Error ErrBodyTooLarge = base::Error::New(kTexts[4]);

const boost::system::error_category& Category() {
  static const CategoryImpl kCategory;
  return kCategory;
}

error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

base::Error SentinelOf(const error_code& ec) {
  if (ec.category() != Category()) return {};
  switch (static_cast<Errc>(ec.value())) {
    case Errc::kHeadTooLarge:
      return ErrHeadTooLarge;
    case Errc::kChunkLineTooLong:
      return ErrChunkLineTooLong;
    case Errc::kTrailerTooLarge:
      return ErrTrailerTooLarge;
    case Errc::kBodyTooLarge:
      return ErrBodyTooLarge;
  }
  return {};
}

// Room for a whole head, or for a chunk line and a trailer, plus one read.
Reader::Reader(Limits limits)
    : limits_(limits),
      buf_(std::max(limits_.head, limits_.chunk_line + 2 + limits_.trailer) + kReadChunk),
      on_chunk_(
          [max = limits_.chunk_line](std::uint64_t size, beast::string_view ext, error_code& ec) {
            // The size's digits without leading zeros (those count while the line is unparsed).
            std::size_t digits = 1;
            while (size >>= 4) ++digits;
            if (digits + ext.size() > max) ec = Errc::kChunkLineTooLong;
          }) {}

error_code Reader::Put(Parser<true>& p, Until until) {
  return PutImpl(p, until);
}
error_code Reader::Put(Parser<false>& p, Until until) {
  return PutImpl(p, until);
}

template <bool isRequest>
error_code Reader::PutImpl(Parser<isRequest>& p, Until until) {
  error_code ec;
  if (!p.got_some()) head_seen_ = 0;  // a new message
  for (;;) {
    if (p.is_done() || (until == Until::kHead && p.is_header_done())) break;
    if (buf_.size() == 0) {
      ec = http::error::need_more;
      break;
    }
    const bool header_done = p.is_header_done();
    const std::size_t used = p.put(buf_.data(), ec);
    buf_.consume(used);
    // Beast takes whole fields as they come; what it took counts towards the head.
    if (!header_done) head_seen_ += used;
    if (ec == http::error::need_more || (!ec && used == 0)) {
      ec = Overflow(p.is_header_done(), p.is_header_done() && p.chunked());
      if (!ec) ec = http::error::need_more;
      break;
    }
    if (ec == http::error::header_limit) {
      ec = Errc::kHeadTooLarge;
    } else if (ec == http::error::body_limit) {
      ec = Errc::kBodyTooLarge;
    }
    if (ec || until == Until::kProgress) break;
  }
  // A large head leaves a large allocation behind: given back once it is parsed.
  if (buf_.size() == 0 && buf_.capacity() > 2 * kReadChunk) buf_.shrink_to_fit();
  return ec;
}

error_code Reader::Overflow(bool header_done, bool chunked) const {
  const std::size_t pending = buf_.size();
  if (!header_done)
    return head_seen_ + pending >= limits_.head ? Errc::kHeadTooLarge : error_code();
  if (!chunked) return {};
  // Unparsed within a chunked body: the line end of the previous chunk's data, then a
  // chunk-size line; or the last chunk's line and the trailer that has to follow it whole.
  std::string_view v(static_cast<const char*>(buf_.data().data()), pending);
  if (v.starts_with("\r\n")) v.remove_prefix(2);
  if (v.size() <= std::min(limits_.chunk_line, limits_.trailer)) return {};
  const std::size_t eol = v.substr(0, limits_.chunk_line + 2).find("\r\n");
  if (eol == std::string_view::npos) {
    const std::size_t line = v.size() - (v.ends_with('\r') ? 1 : 0);
    return line > limits_.chunk_line ? Errc::kChunkLineTooLong : error_code();
  }
  return v.size() - eol - 2 > limits_.trailer ? Errc::kTrailerTooLarge : error_code();
}

std::size_t Reader::ReadSize(bool header_done) const {
  std::size_t room = buf_.max_size() - buf_.size();
  if (!header_done) {
    const std::size_t used = head_seen_ + buf_.size();
    room = std::min(room, used < limits_.head ? limits_.head - used : 0);
  }
  return std::min(room, kReadChunk);
}

error_code Reader::NoRoom(bool header_done) const {
  return header_done ? Errc::kChunkLineTooLong : Errc::kHeadTooLarge;
}

// ---- ResponseHead ----

struct ResponseHead::Impl {
  std::size_t limit = 0;
  std::size_t seen = 0;  // head bytes the parser has taken
  std::string pending;   // bytes it has not taken yet
  http::response_parser<http::empty_body> parser;
};

ResponseHead::ResponseHead(std::size_t limit) : impl_(std::make_unique<Impl>()) {
  impl_->limit = limit;
  impl_->parser.header_limit(HeaderLimit(limit));
  impl_->parser.skip(true);  // the head is all that is wanted
}

ResponseHead::~ResponseHead() = default;

base::Result<std::size_t> ResponseHead::Feed(std::string_view bytes) {
  Impl& s = *impl_;
  if (Done()) return std::size_t{0};
  const std::size_t old = s.pending.size();
  const std::size_t room = s.limit > s.seen + old ? s.limit - s.seen - old : 0;
  const std::size_t take = std::min(bytes.size(), room);
  s.pending.append(bytes.substr(0, take));
  error_code ec;
  const std::size_t used = s.pending.empty() ? 0 : s.parser.put(boost::asio::buffer(s.pending), ec);
  if (ec == http::error::header_limit) return ErrHeadTooLarge;
  if (ec && ec != http::error::need_more) return base::Error::New(ec.message());
  if (s.parser.is_header_done()) {
    s.pending.clear();
    return used > old ? used - old : std::size_t{0};
  }
  s.seen += used;
  s.pending.erase(0, used);
  if (s.seen + s.pending.size() >= s.limit) return ErrHeadTooLarge;
  return take;
}

bool ResponseHead::Done() const {
  return impl_->parser.is_header_done();
}

int ResponseHead::Status() const {
  return Done() ? impl_->parser.get().result_int() : 0;
}

unsigned ResponseHead::Version() const {
  return Done() ? impl_->parser.get().version() : 0;
}

std::string_view ResponseHead::Header(std::string_view name) const {
  if (!Done()) return {};
  const auto& fields = impl_->parser.get();
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return {};
  const auto v = it->value();
  return {v.data(), v.size()};
}

}  // namespace corvane::httpio
