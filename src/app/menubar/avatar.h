#pragma once
// The small round picture of a user or account: the remote profile picture once it has
// loaded, otherwise a grey disc with the initials (or the person symbol without initials),
// always in a frame 26 wide.
//
// The picture's address comes from the identity token, so it is handled as outside input:
// only http and https addresses are fetched, once per address and without a retry, through
// the app's HTTPS client with a 1 MiB cap on the body; only PNG, JPEG and GIF pictures of a
// bounded pixel size are shown. Anything else shows the initials.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/https/https_client.h"
#include "app/log.h"
#include "app/observe.h"
#include "ui/node.h"

namespace corvane::app::menubar {

inline constexpr std::size_t kMaxPictureBytes = 1 << 20;
inline constexpr int kMaxPictureSide = 4096;
// 16 MiB once decoded to four bytes a pixel.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t{2048} * 2048;

// Whether an address may be fetched: http or https (any letter case) with a host, and no
// space or control character anywhere.
bool IsFetchablePictureAddress(std::string_view url);

struct PictureSize {
  int width = 0, height = 0;
  bool operator==(const PictureSize&) const = default;
};
// The size a PNG, JPEG or GIF picture declares in its header; none for anything else.
std::optional<PictureSize> DeclaredPictureSize(std::string_view bytes);

// The pictures of the accounts shown, each fetched once per address for as long as this
// lives (the app's run); readers are told when one arrives.
class AvatarPictures {
 public:
  AvatarPictures(boost::asio::any_io_executor ex, std::shared_ptr<https::Client> http, Logger log);
  ~AvatarPictures();
  AvatarPictures(const AvatarPictures&) = delete;
  AvatarPictures& operator=(const AvatarPictures&) = delete;

  // The picture once it has loaded; none while it loads and after any failure. The first
  // call for an address starts its fetch (a tracked read: the caller hears of the arrival).
  ui::ImageData Picture(const std::string& url);
  // Fetches started so far (for tests).
  int Fetches() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The view; pictures may be null (then only the placeholder shows).
ui::Node AvatarIconView(const std::optional<std::string>& picture_url, const std::string& initials,
                        double diameter = 26, AvatarPictures* pictures = nullptr);

}  // namespace corvane::app::menubar
