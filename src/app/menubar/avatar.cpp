/*
 * Loads profile pictures over HTTPS and draws them, or a placeholder, as small round nodes.
 * AvatarIconView asks AvatarPictures for a picture while the view is being built; the first
 * request for an address starts a coroutine and returns nothing. When the response has passed the
 * status, format and size checks, Finish stores the bytes and moves the arrivals counter on, which
 * tells the readers to ask again. Sizes are read from the header bytes alone, without decoding the
 * picture.
 */
#include "app/menubar/avatar.h"

#include <cctype>

#include "app/task.h"

namespace corvane::app::menubar {

namespace {

using ui::DashboardPalette;
using ui::DashboardType;

// The caller must have checked that both bytes exist. The casts to uint8_t keep a byte of 0x80 or
// more from being sign-extended: 0x01 0x90 gives 400.
std::uint32_t Be16(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
}
std::uint32_t Be32(std::string_view b, std::size_t at) {
  return (Be16(b, at) << 16) | Be16(b, at + 2);
}
std::uint32_t Le16(std::string_view b, std::size_t at) {
  return std::uint8_t(b[at]) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8);
}

// The upper bound keeps the conversion to int in range; only PNG, with its 32-bit fields, can
// reach it.
std::optional<PictureSize> Sized(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  return PictureSize{int(w), int(h)};
}

std::optional<PictureSize> JpegSize(std::string_view b) {
  // Starts after the two-byte start-of-image marker. At the top of each round the position is on
  // the 0xff of a marker, or the data is refused.
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (std::uint8_t(b[at]) != 0xff) return std::nullopt;
    const std::uint8_t marker = std::uint8_t(b[at + 1]);
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    // Markers without a length.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    const std::uint32_t length = Be16(b, at + 2);
    if (length < 2) return std::nullopt;
    // The codes excepted from this range are segments for tables, extensions or arithmetic
    // conditioning, which carry no picture size.
    const bool frame =
        marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      // A frame segment holds marker, length and precision in its first five bytes, then height at
      // 5 and width at 7, so nine bytes are needed.
      if (at + 9 > b.size()) return std::nullopt;
      return Sized(Be16(b, at + 7), Be16(b, at + 5));
    }
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // no frame before the data
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by the next marker at 20.
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

bool IsFetchablePictureAddress(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string lower;
  for (std::size_t i = 0; i < url.size() && i < 8; ++i) {
    lower.push_back(char(std::tolower(static_cast<unsigned char>(url[i]))));
  }
  std::size_t rest = 0;
  if (lower.starts_with("https://")) {
    rest = 8;
  } else if (lower.starts_with("http://")) {
    rest = 7;
  } else {
    return false;
  }
  // A host must follow (after any user information).
  const std::string_view authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  // Without an '@' rfind gives npos, and npos + 1 wraps to 0, so the whole authority is the host.
  // "user@:80" leaves ":80", which is refused as having no host name.
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  return !host.empty() && host[0] != ':';
}

std::optional<PictureSize> DeclaredPictureSize(std::string_view b) {
  // The signature takes 8 bytes and the chunk's length and type another 8, so the width is at 16,
  // the height at 20, and 24 bytes are enough.
  if (b.size() >= 24 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) &&
      b.substr(12, 4) == "IHDR") {
    return Sized(Be32(b, 16), Be32(b, 20));
  }
  if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
    return Sized(Le16(b, 6), Le16(b, 8));
  }
  if (b.size() >= 4 && std::uint8_t(b[0]) == 0xff && std::uint8_t(b[1]) == 0xd8) {
    return JpegSize(b);
  }
  return std::nullopt;
}

// ---- Loader ----

struct AvatarPictures::Impl {
  enum class State { kLoading, kLoaded, kFailed };
  struct Entry {
    State state = State::kLoading;
    ui::ImageData data;
  };
  boost::asio::any_io_executor ex;
  std::shared_ptr<https::Client> http;
  Logger log;
  std::map<std::string, Entry, std::less<>> entries;
  // Moves on whenever a fetch ends; what readers observe.
  Tracked<std::uint64_t> arrivals{0};
  int fetches = 0;
  std::map<std::string, MainTask, std::less<>> tasks;

  void Finish(const std::string& url, ui::ImageData data) {
    // The entry is filled before the counter moves, so a reader that reacts to the change finds
    // the result. A failure leaves the data null.
    Entry& e = entries[url];
    e.state = data ? State::kLoaded : State::kFailed;
    e.data = std::move(data);
    tasks.erase(url);
    arrivals.Set(arrivals.Peek() + 1);
  }
};

AvatarPictures::AvatarPictures(boost::asio::any_io_executor ex, std::shared_ptr<https::Client> http,
                               Logger log)
    : impl_(std::make_shared<Impl>()) {
  impl_->ex = std::move(ex);
  impl_->http = std::move(http);
  impl_->log = std::move(log);
}

AvatarPictures::~AvatarPictures() {
  for (auto& [url, task] : impl_->tasks) task.Cancel();
}

int AvatarPictures::Fetches() const {
  return impl_->fetches;
}

ui::ImageData AvatarPictures::Picture(const std::string& url) {
  // Read before any return, so that a caller who gets nothing now is still told of a later
  // arrival.
  impl_->arrivals.Get();
  if (auto it = impl_->entries.find(url); it != impl_->entries.end()) return it->second.data;
  // The entry goes in before the address is checked, so refused and failed addresses are
  // remembered too and are not tried again.
  impl_->entries[url] = {};
  if (!impl_->http || !IsFetchablePictureAddress(url)) {
    impl_->entries[url].state = Impl::State::kFailed;
    return nullptr;
  }
  ++impl_->fetches;
  // The task is owned by Impl, so a strong reference here would form a cycle; the client is held
  // strongly because the request needs it until it ends.
  std::weak_ptr<Impl> weak = impl_;
  auto http = impl_->http;
  impl_->tasks[url] =
      MainTask::Start(impl_->ex, [weak, http, url]() -> boost::asio::awaitable<void> {
        https::Request request;
        request.url = url;
        request.max_body = kMaxPictureBytes;
        request.headers = {{"Accept", "image/png, image/jpeg, image/gif"}};
        std::string failure;
        ui::ImageData data;
        try {
          https::Response r = co_await http->Send(std::move(request));
          const auto size = DeclaredPictureSize(r.body);
          if (r.status != 200) {
            failure = "status " + std::to_string(r.status);
          } else if (!size) {
            failure = "not a PNG, JPEG or GIF picture";
          } else if (size->width > kMaxPictureSide || size->height > kMaxPictureSide ||
                     std::int64_t{size->width} * size->height > kMaxPicturePixels) {
            // Both limits apply: 4096 by 1024 is exactly 4194304 pixels and passes, while 4096 by
            // 1025 is refused although each side is within bounds.
            failure = "picture too large";
          } else {
            data = std::make_shared<const std::string>(std::move(r.body));
          }
        } catch (const std::exception& e) {
          failure = e.what();
        }
        auto self = weak.lock();
        if (!self) co_return;
        // The address is the identity provider's; only the failure is logged.
        if (!data) self->log.Info("app.avatar.load_failed", {{"err", failure}});
        self->Finish(url, std::move(data));
      });
  return nullptr;
}

// ---- View ----

ui::Node AvatarIconView(const std::optional<std::string>& picture_url, const std::string& initials,
                        double diameter, AvatarPictures* pictures) {
  ui::Node content;
  ui::ImageData data;
  if (picture_url && pictures) data = pictures->Picture(*picture_url);
  if (data) {
    content =
        ui::Image(*picture_url, std::move(data), diameter, diameter).Clip(ui::Shape::kCapsule);
  } else {
    ui::Node disc = ui::VStack({})
                        .Frame(diameter, diameter)
                        .Background(ui::Color::Hex(0x808080, 0.25f), ui::Shape::kCapsule);
    ui::Node mark = initials.empty() ? ui::Symbol("person.fill")
                                           .Font(ui::Font::System(13, ui::Weight::kMedium))
                                           .Foreground(DashboardPalette::kMuted)
                                     : ui::Text(initials)
                                           .Font(DashboardType::kMicroEmphasis)
                                           .Foreground(DashboardPalette::kMuted)
                                           .LineLimit(1);
    content = ui::ZStack({std::move(disc), std::move(mark)});
  }
  return ui::VStack({std::move(content)}).Frame(26, std::nullopt);
}

}  // namespace corvane::app::menubar
