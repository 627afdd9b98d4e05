#pragma once
// The visual vocabulary of views: named colours (DashboardPalette), named fonts
// (DashboardType) and the appearance they resolve in. Views name colours and fonts only
// through these; the renderer resolves them for the appearance it draws in, so a change of
// appearance needs no view to run again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::ui {

// sRGB components and alpha, 0 to 1.
struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
  // 0xRRGGBB with alpha.
  static Rgba Hex(std::uint32_t rrggbb, float alpha = 1.0f);
  Rgba WithAlpha(float alpha) const { return {r, g, b, alpha}; }
  // "#rrggbb" or "#rrggbbaa" when not opaque.
  std::string ToString() const;
};

// What the desktop asks of the application's look.
struct Appearance {
  bool dark = false;
  // The high-contrast variant of the light or dark appearance.
  bool high_contrast = false;
  // The colour-scheme contrast is "increased": strokes and group borders get stronger.
  bool increased_contrast = false;
  bool reduce_motion = false;
  // The user's text size relative to the standard one.
  double text_scale = 1.0;

  bool operator==(const Appearance&) const = default;
  static Appearance Light() { return {}; }
  static Appearance Dark() { return {.dark = true}; }
  // The desktop's high-contrast mode: high-contrast appearance and increased contrast.
  static Appearance HighContrast(bool dark = false) {
    return {.dark = dark, .high_contrast = true, .increased_contrast = true};
  }
  // "light", "dark", "high-contrast" or "high-contrast-dark".
  std::string Name() const;
};

// The named colours. The first 25 follow the dashboard's palette; the rest are what the
// kit's rules need besides: transparent, white, the primary colour at 0.3, and the two
// strokes that depend on the colour-scheme contrast (kStroke: StrokeFor the contrast;
// kIncreasedStroke: the same in increased contrast, else nothing), which lets views stay the
// same when the contrast changes.
enum class DashboardPalette : std::uint8_t {
  kWindowBackground,
  kSeparator,
  kHoverFill,
  kSelectionFill,
  kPressedFill,
  kInk,
  kTeal,
  kInkMuted,
  kInkLine,
  kPage,
  kSurface,
  kLink,
  kText,
  kMuted,
  kFaint,
  kAmber,
  kRed,
  kButton,
  kButtonText,
  kSwitchOn,
  kPick,
  kLine,
  kOk,
  kAttention,
  kIdle,
  kClear,
  kWhite,
  kStrongStroke,
  kStroke,
  kIncreasedStroke,
};
inline constexpr int kPaletteSize = static_cast<int>(DashboardPalette::kIncreasedStroke) + 1;

Rgba Resolve(DashboardPalette colour, const Appearance& appearance);
// The colour's name as views say it ("text", "hoverFill").
std::string_view Name(DashboardPalette colour);

// A named colour, or one built from a hexadecimal value (the one place outside the palette
// that needs a colour of its own).
class Color {
 public:
  Color() : token_(DashboardPalette::kClear) {}
  Color(DashboardPalette token) : token_(token) {}  // NOLINT: named colours read as colours
  static Color Hex(std::uint32_t rrggbb, float alpha = 1.0f);

  Rgba Resolve(const Appearance& appearance) const;
  std::optional<DashboardPalette> token() const { return token_; }
  // The name of a palette colour, else "#rrggbb".
  std::string Describe() const;
  bool operator==(const Color&) const = default;

 private:
  std::optional<DashboardPalette> token_;
  Rgba rgba_;
};

// The border colour for the colour-scheme contrast: the primary colour at 0.3 when increased,
// else the separator.
DashboardPalette StrokeFor(bool increased_contrast);
// An interactive row's background: pressed, else selected, else hovered, else clear.
DashboardPalette RowFill(bool hovered, bool pressed, bool selected);

// Text styles of the system font at the standard text size, in pixels: the sizes the
// layout's point values are designed against.
enum class TextStyle : std::uint8_t {
  kTitle,
  kTitle2,
  kTitle3,
  kBody,
  kCallout,
  kSubheadline,
  kFootnote
};
enum class Weight : std::uint8_t { kRegular, kMedium, kSemibold, kBold };
enum class Design : std::uint8_t { kDefault, kMonospaced };

struct Font {
  TextStyle style = TextStyle::kBody;
  Weight weight = Weight::kRegular;
  Design design = Design::kDefault;
  // A system font of a fixed size instead of a text style (symbols at 32 or 14 points).
  std::optional<double> size;

  bool operator==(const Font&) const = default;
  // The size in pixels at the given text scale; fixed sizes do not scale.
  double PixelSize(double text_scale = 1.0) const;
  static Font System(double size, Weight weight = Weight::kRegular) {
    return {TextStyle::kBody, weight, Design::kDefault, size};
  }
  std::string Describe() const;
};

// The named fonts.
enum class DashboardType : std::uint8_t {
  kPanelStatus,
  kStatus,
  kStatusRegular,
  kEmptyTitle,
  kSheet,
  kBody,
  kBodyEmphasis,
  kBodyStrong,
  kSecondary,
  kSecondaryEmphasis,
  kSecondaryStrong,
  kCaption,
  kSectionTitle,
  kMicro,
  kMicroEmphasis,
  kMicroStrong,
  kMonoBody,
  kMonoCaption,
};
Font FontOf(DashboardType type);
std::string_view Name(DashboardType type);

}  // namespace corvane::ui
