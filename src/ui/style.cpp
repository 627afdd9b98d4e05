/*
 * Maps the named colours and fonts to concrete values, and both to text. A Color holds either a
 * palette token or a fixed Rgba; resolving a token goes through the palette switch with the
 * Appearance passed in, while a fixed value comes back unchanged. Fonts take a similar path:
 * FontOf turns a name into style, weight and design, and PixelSize applies the text scale only
 * when asked. Nothing here keeps state between calls, so a new appearance takes effect at the next
 * resolve. The name tables are indexed by enumerator value and depend on the order in the header.
 */
#include "ui/style.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvane::ui {

// Each channel is one byte divided by 255, so 0x00CBAA gives 0, 203/255 and 170/255. Bits above
// the lowest 24 are ignored, and alpha is stored as given, without clamping.
Rgba Rgba::Hex(std::uint32_t rrggbb, float alpha) {
  return {static_cast<float>((rrggbb >> 16) & 0xFF) / 255.0f,
          static_cast<float>((rrggbb >> 8) & 0xFF) / 255.0f,
          static_cast<float>(rrggbb & 0xFF) / 255.0f, alpha};
}

std::string Rgba::ToString() const {
  // Clamps before scaling, so an out-of-range component cannot yield more than two hex digits,
  // then rounds to the nearest step: 0.85 becomes 216.75, then 217, printed as d9.
  auto c = [](float v) {
    return static_cast<unsigned>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  };
  char buf[16];
  // Opacity is judged after rounding, so an alpha of 0.999 also counts as 255 and takes the short
  // form.
  if (c(a) == 255) {
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c(r), c(g), c(b));
  } else {
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", c(r), c(g), c(b), c(a));
  }
  return buf;
}

// Depends on dark and high_contrast only; two appearances that differ in increased contrast,
// motion or text scale share a name.
std::string Appearance::Name() const {
  if (high_contrast) return dark ? "high-contrast-dark" : "high-contrast";
  return dark ? "dark" : "light";
}

namespace {

// The desktop's own colours, which the platform would supply: values close to what users of
// a light or dark desktop expect.
Rgba PrimaryLabel(bool dark) {
  return dark ? Rgba::Hex(0xFFFFFF, 0.85f) : Rgba::Hex(0x000000, 0.85f);
}

Rgba Dynamic(bool dark, std::uint32_t light_value, std::uint32_t dark_value) {
  return Rgba::Hex(dark ? dark_value : light_value);
}

}  // namespace

// The result depends on dark, high_contrast and increased_contrast alone. The switch has no
// default, which lets a compiler warn when a new enumerator has no case.
Rgba Resolve(DashboardPalette colour, const Appearance& a) {
  const bool dark = a.dark;
  switch (colour) {
    case DashboardPalette::kWindowBackground:
      return Dynamic(dark, 0xECECEC, 0x2B2B2E);
    case DashboardPalette::kSeparator:
      return dark ? Rgba::Hex(0xFFFFFF, 0.10f) : Rgba::Hex(0x000000, 0.10f);
    case DashboardPalette::kHoverFill:
      // WithAlpha replaces the label's 0.85 rather than multiplying it, so the fill is white or
      // black at exactly 0.05.
      return PrimaryLabel(dark).WithAlpha(0.05f);
    case DashboardPalette::kSelectionFill:
      return PrimaryLabel(dark).WithAlpha(0.08f);
    case DashboardPalette::kPressedFill:
      return PrimaryLabel(dark).WithAlpha(0.09f);
    case DashboardPalette::kInk:
      return Rgba::Hex(0x13111A);
    case DashboardPalette::kTeal:
      return Rgba::Hex(0x00CBAA);
    case DashboardPalette::kInkMuted:
      return Rgba::Hex(0xA1A1AA);
    case DashboardPalette::kInkLine:
      return Rgba::Hex(0xFFFFFF, 0.12f);
    case DashboardPalette::kPage:
      return Dynamic(dark, 0xF7F8F9, 0x1A1B1F);
    case DashboardPalette::kSurface:
      return Dynamic(dark, 0xFFFFFF, 0x25272C);
    case DashboardPalette::kLink:
      return Dynamic(dark, 0x005144, 0xF5F5F7);
    case DashboardPalette::kText:
      return Dynamic(dark, 0x121315, 0xF5F5F7);
    case DashboardPalette::kMuted:
      return Dynamic(dark, 0x61626B, 0xA1A1AA);
    case DashboardPalette::kFaint:
      return Dynamic(dark, 0x9A9BA3, 0x6E6F78);
    case DashboardPalette::kAmber:
      return Dynamic(dark, 0xB45309, 0xF5A524);
    case DashboardPalette::kRed:
      return Dynamic(dark, 0xC5301F, 0xFF6B5B);
    case DashboardPalette::kButton:
      return Dynamic(dark, 0x13111A, 0xFFFFFF);
    case DashboardPalette::kButtonText:
      return Dynamic(dark, 0xFFFFFF, 0x121315);
    case DashboardPalette::kSwitchOn:
      return Dynamic(dark, 0x13111A, 0x8D8D96);
    case DashboardPalette::kPick:
      return dark ? Rgba::Hex(0xFFFFFF, 0.10f) : Rgba::Hex(0x121315, 0.06f);
    case DashboardPalette::kLine: {
      // This line follows high_contrast, whereas kStroke and kIncreasedStroke below follow
      // increased_contrast. The two flags are separate, so one kind of line can strengthen without
      // the other.
      const float alpha = a.high_contrast ? 0.40f : 0.10f;
      return dark ? Rgba::Hex(0xFFFFFF, alpha) : Rgba::Hex(0x121315, alpha);
    }
    case DashboardPalette::kOk:
      return Dynamic(dark, 0x34C759, 0x30D158);
    case DashboardPalette::kAttention:
      return Dynamic(dark, 0xFF9500, 0xFF9F0A);
    case DashboardPalette::kIdle:
      return Dynamic(dark, 0x8E8E93, 0x98989D);
    case DashboardPalette::kClear:
      return Rgba{};
    case DashboardPalette::kWhite:
      return Rgba::Hex(0xFFFFFF);
    case DashboardPalette::kStrongStroke:
      return PrimaryLabel(dark).WithAlpha(0.30f);
    case DashboardPalette::kStroke:
      // The recursion is one level deep: StrokeFor returns kStrongStroke or kSeparator, and both
      // resolve directly.
      return Resolve(StrokeFor(a.increased_contrast), a);
    case DashboardPalette::kIncreasedStroke:
      return a.increased_contrast ? Resolve(DashboardPalette::kStrongStroke, a) : Rgba{};
  }
  // Reached only by a value outside the enumerators, which draws as transparent.
  return Rgba{};
}

std::string_view Name(DashboardPalette colour) {
  // Entries must stay in the enum's order, since the value is the index and is not checked. The
  // explicit size makes a surplus name a compile error, but a forgotten last one would read as an
  // empty string.
  static constexpr std::string_view kNames[kPaletteSize] = {
      "windowBackground",
      "separator",
      "hoverFill",
      "selectionFill",
      "pressedFill",
      "ink",
      "teal",
      "inkMuted",
      "inkLine",
      "page",
      "surface",
      "link",
      "text",
      "muted",
      "faint",
      "amber",
      "red",
      "button",
      "buttonText",
      "switchOn",
      "pick",
      "line",
      "ok",
      "attention",
      "idle",
      "clear",
      "white",
      "strongStroke",
      "stroke",
      "increasedStroke",
  };
  return kNames[static_cast<int>(colour)];
}

Color Color::Hex(std::uint32_t rrggbb, float alpha) {
  Color c;
  // The default constructor sets the token to kClear. Without the reset, Resolve and Describe
  // would use that token and ignore rgba_.
  c.token_.reset();
  c.rgba_ = Rgba::Hex(rrggbb, alpha);
  return c;
}

Rgba Color::Resolve(const Appearance& appearance) const {
  // The ui:: qualifier is needed because the member function Resolve hides the namespace function
  // of the same name.
  return token_ ? ui::Resolve(*token_, appearance) : rgba_;
}

std::string Color::Describe() const {
  return token_ ? std::string(Name(*token_)) : rgba_.ToString();
}

DashboardPalette StrokeFor(bool increased_contrast) {
  return increased_contrast ? DashboardPalette::kStrongStroke : DashboardPalette::kSeparator;
}

DashboardPalette RowFill(bool hovered, bool pressed, bool selected) {
  if (pressed) return DashboardPalette::kPressedFill;
  if (selected) return DashboardPalette::kSelectionFill;
  if (hovered) return DashboardPalette::kHoverFill;
  return DashboardPalette::kClear;
}

double Font::PixelSize(double text_scale) const {
  // A fixed size returns before the scale is applied; a text style is multiplied without rounding,
  // so body text at scale 1.5 gives 19.5.
  if (size) return *size;
  double px = 13;
  switch (style) {
    case TextStyle::kTitle:
      px = 22;
      break;
    case TextStyle::kTitle2:
      px = 17;
      break;
    case TextStyle::kTitle3:
      px = 15;
      break;
    case TextStyle::kBody:
      px = 13;
      break;
    case TextStyle::kCallout:
      px = 12;
      break;
    case TextStyle::kSubheadline:
      px = 11;
      break;
    case TextStyle::kFootnote:
      px = 10;
      break;
  }
  return px * text_scale;
}

std::string Font::Describe() const {
  static constexpr std::string_view kStyles[] = {"title",   "title2",      "title3",  "body",
                                                 "callout", "subheadline", "footnote"};
  static constexpr std::string_view kWeights[] = {"regular", "medium", "semibold", "bold"};
  // The cast drops any fraction, so sizes 14 and 14.5 both read "system14". Regular weight and
  // default design add nothing: a bold font of size 32 is "system32.bold", plain body text just
  // "body".
  std::string out = size ? "system" + std::to_string(static_cast<int>(*size))
                         : std::string(kStyles[static_cast<int>(style)]);
  if (weight != Weight::kRegular) out += "." + std::string(kWeights[static_cast<int>(weight)]);
  if (design == Design::kMonospaced) out += ".mono";
  return out;
}

namespace {
// Leaves size empty, so the fonts built here follow the text scale.
Font F(TextStyle style, Weight weight, Design design = Design::kDefault) {
  Font f;
  f.style = style;
  f.weight = weight;
  f.design = design;
  return f;
}
}  // namespace

// Different names may give equal fonts, as kPanelStatus and kEmptyTitle do, so a name cannot be
// recovered from its Font.
Font FontOf(DashboardType type) {
  using enum TextStyle;
  using W = Weight;
  switch (type) {
    case DashboardType::kPanelStatus:
      return F(kTitle2, W::kSemibold);
    case DashboardType::kStatus:
      return F(kTitle, W::kSemibold);
    case DashboardType::kStatusRegular:
      return F(kTitle, W::kRegular);
    case DashboardType::kEmptyTitle:
      return F(kTitle2, W::kSemibold);
    case DashboardType::kSheet:
      return F(kTitle3, W::kSemibold);
    case DashboardType::kBody:
      return F(kBody, W::kRegular);
    case DashboardType::kBodyEmphasis:
      return F(kBody, W::kMedium);
    case DashboardType::kBodyStrong:
      return F(kBody, W::kSemibold);
    case DashboardType::kSecondary:
      return F(kCallout, W::kRegular);
    case DashboardType::kSecondaryEmphasis:
      return F(kCallout, W::kMedium);
    case DashboardType::kSecondaryStrong:
      return F(kCallout, W::kSemibold);
    case DashboardType::kCaption:
      return F(kSubheadline, W::kRegular);
    case DashboardType::kSectionTitle:
      return F(kSubheadline, W::kSemibold);
    case DashboardType::kMicro:
      return F(kFootnote, W::kRegular);
    case DashboardType::kMicroEmphasis:
      return F(kFootnote, W::kMedium);
    case DashboardType::kMicroStrong:
      return F(kFootnote, W::kSemibold);
    case DashboardType::kMonoBody:
      return F(kBody, W::kRegular, Design::kMonospaced);
    case DashboardType::kMonoCaption:
      return F(kSubheadline, W::kRegular, Design::kMonospaced);
  }
  return {};
}

std::string_view Name(DashboardType type) {
  // Needs one entry per enumerator, in the enum's order. The array takes its size from the list,
  // so a missing name is not caught at compile time and would shift later names or put the last
  // index past the end.
  static constexpr std::string_view kNames[] = {
      "panelStatus",       "status",          "statusRegular",
      "emptyTitle",        "sheet",           "body",
      "bodyEmphasis",      "bodyStrong",      "secondary",
      "secondaryEmphasis", "secondaryStrong", "caption",
      "sectionTitle",      "micro",           "microEmphasis",
      "microStrong",       "monoBody",        "monoCaption",
  };
  return kNames[static_cast<int>(type)];
}

}  // namespace corvane::ui
