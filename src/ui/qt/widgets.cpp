// The renderer's widgets: how each kind of node draws and reacts.

#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QSvgRenderer>
#include <cmath>
#include <ctime>

#include "ui/qt/internal.h"
#include "ui/symbols.h"

namespace corvane::ui::qt {

QColor ToQColor(const Rgba& c) {
  return QColor::fromRgbF(c.r, c.g, c.b, c.a);
}

// Picks the node's own font, else the one for its type, else body text. The result stays
// fractional, while ToQFont rounds the same size to whole pixels.
double FontPixels(const Node& n, const Appearance& a) {
  Font f = n.font ? *n.font : FontOf(n.type.value_or(DashboardType::kBody));
  return f.PixelSize(a.text_scale);
}

// Chooses the font by the same fallback as FontPixels. Change both together, or measured and drawn
// sizes will disagree.
QFont ToQFont(const Node& n, const Appearance& a) {
  return ToQFont(n.font ? *n.font : FontOf(n.type.value_or(DashboardType::kBody)), a);
}

QFont ToQFont(const Font& f, const Appearance& a) {
  QFont q(f.design == Design::kMonospaced ? QStringLiteral("DejaVu Sans Mono")
                                          : QStringLiteral("DejaVu Sans"));
  // Sized in pixels, so the screen's dots per inch don't scale the text a second time. QFont
  // refuses a pixel size of zero or less, hence the floor of 1.
  q.setPixelSize(std::max(1, static_cast<int>(std::lround(f.PixelSize(a.text_scale)))));
  switch (f.weight) {
    case Weight::kRegular:
      q.setWeight(QFont::Normal);
      break;
    case Weight::kMedium:
      q.setWeight(QFont::Medium);
      break;
    case Weight::kSemibold:
      q.setWeight(QFont::DemiBold);
      break;
    case Weight::kBold:
      q.setWeight(QFont::Bold);
      break;
  }
  return q;
}

QString PlainToolTip(const std::string& text) {
  // An empty string must stay empty: a span with nothing in it would still count as a tooltip
  // text.
  if (text.empty()) return {};
  // Escaped inside a rich-text span: shown literally, whatever the text holds.
  return QStringLiteral("<span style=\"white-space:pre-wrap\">") +
         QString::fromStdString(text).toHtmlEscaped() + QStringLiteral("</span>");
}

// Qt reads a single ampersand in an action's text as a shortcut marker and hides it, so each is
// doubled: "Save & quit" becomes "Save && quit".
QString PlainActionText(const std::string& text) {
  return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Rasterises a symbol once per combination of name, size, colour and pixel ratio, and hands out
// the cached pixmap after that. A name for which SymbolSvg gives nothing yields a transparent
// pixmap, which is cached too.
QPixmap SymbolPixmap(const std::string& name, int size, const QColor& colour, qreal dpr) {
  // Shared by all callers and held without a lock, so this function belongs on the GUI thread, as
  // QPixmap does.
  static QHash<QString, QPixmap> cache;
  // Everything that changes the pixels has to be in the key, or a caller would get another's
  // picture. HexArgb keeps the alpha, which the default colour name drops.
  const QString key = QString::fromStdString(name) + QLatin1Char('/') + QString::number(size) +
                      QLatin1Char('/') + colour.name(QColor::HexArgb) + QLatin1Char('/') +
                      QString::number(dpr);
  if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
  // Device pixels: a size of 16 at a ratio of 1.5 gives a 24 by 24 image.
  const int px = std::max(1, static_cast<int>(std::lround(size * dpr)));
  QImage img(px, px, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  std::string_view svg = SymbolSvg(name);
  if (!svg.empty()) {
    QSvgRenderer renderer(QByteArray(svg.data(), static_cast<qsizetype>(svg.size())));
    // The painter lives only in this block, so it has finished with the image before the loop
    // below edits the pixels directly.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, px, px));
  }
  // Ink is dark: its darkness becomes coverage; white parts cut holes.
  const QRgb tint = colour.rgb();
  const double tint_alpha = colour.alphaF();
  for (int y = 0; y < px; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < px; ++x) {
      const QRgb v = line[x];
      const int a = qAlpha(v);
      // Empty pixels stay transparent, and skipping them keeps the division below from dividing by
      // zero.
      if (a == 0) continue;
      const double lum = (0.299 * qRed(v) + 0.587 * qGreen(v) + 0.114 * qBlue(v)) / a;
      // With an opaque tint, an opaque black pixel has luminance 0 and comes out with alpha 255,
      // while an opaque white one has luminance 1 and comes out with alpha 0.
      const double coverage = a / 255.0 * std::clamp(1.0 - lum, 0.0, 1.0) * tint_alpha;
      line[x] = qRgba(qRed(tint), qGreen(tint), qBlue(tint),
                      static_cast<int>(std::lround(coverage * 255)));
    }
  }
  QPixmap pm = QPixmap::fromImage(img);
  // Makes the pixmap measure size units when drawn, however many device pixels it holds.
  pm.setDevicePixelRatio(dpr);
  cache.insert(key, pm);
  return pm;
}

namespace {

// The radius counts only for kRounded. A capsule takes half its shorter side instead, so a 60 by
// 28 rectangle gets corners of 14.
QPainterPath ShapePath(const QRectF& r, Shape shape, double radius) {
  QPainterPath path;
  switch (shape) {
    case Shape::kRect:
      path.addRect(r);
      break;
    case Shape::kRounded:
      path.addRoundedRect(r, radius, radius);
      break;
    case Shape::kCapsule: {
      const double rr = std::min(r.width(), r.height()) / 2;
      path.addRoundedRect(r, rr, rr);
      break;
    }
  }
  return path;
}

}  // namespace

// Draws the widget's rendered picture back with the effect's opacity, cut to the shape if there is
// one. SetEffect keeps the three values up to date.
void ClipEffect::draw(QPainter* painter) {
  QPoint offset;
  const QPixmap pm =
      sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
  painter->save();
  // Multiplied into the painter's current opacity, so a fade already in force is kept. The save
  // and restore around it put the old value back.
  painter->setOpacity(painter->opacity() * opacity);
  if (!shape) {
    painter->drawPixmap(offset, pm);
  } else {
    const QRectF r = boundingRectFor(sourceBoundingRect(Qt::LogicalCoordinates));
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    // The picture becomes a brush and the shape is filled with it, which gives the cut edge the
    // painter's antialiasing.
    QBrush brush(pm);
    // Lines the texture up with where the widget was captured, then shrinks it from device pixels
    // to logical units: at a ratio of 2 it is halved.
    QTransform t = QTransform::fromTranslate(offset.x(), offset.y());
    t.scale(1.0 / pm.devicePixelRatio(), 1.0 / pm.devicePixelRatio());
    brush.setTransform(t);
    painter->setBrush(brush);
    painter->drawPath(ShapePath(r, *shape, radius));
  }
  painter->restore();
}

// Brings the widget's effect in line with the wanted opacity and clip, creating, changing or
// removing it as needed. Calling it again with the same values costs no repaint.
void SetEffect(QWidget* w, double opacity, std::optional<Shape> clip, double radius) {
  auto* effect = dynamic_cast<ClipEffect*>(w->graphicsEffect());
  // An effect makes Qt render the widget off screen first, so it is dropped when nothing is faded
  // or clipped. A clip keeps it in place even at full opacity.
  if (opacity >= 0.999 && !clip) {
    if (effect) w->setGraphicsEffect(nullptr);
    return;
  }
  if (!effect) {
    effect = new ClipEffect(w);
    // The widget takes ownership and deletes any effect it had before; setting nullptr above
    // deletes the old one in the same way.
    w->setGraphicsEffect(effect);
  }
  if (effect->opacity != opacity || effect->shape != clip || effect->radius != radius) {
    effect->opacity = opacity;
    effect->shape = clip;
    effect->radius = radius;
    effect->update();
  }
}

// Paints in a fixed order: the decoration's fill, then extra_fill over it, then the stroke on top.
// ButtonWidget passes its hover or row colour as extra_fill; null or a fully transparent colour
// adds nothing.
void PaintDecoration(QPainter& p, const QRectF& rect, const Decoration& d, const Appearance& a,
                     const QColor* extra_fill) {
  p.setRenderHint(QPainter::Antialiasing);
  if (d.fill) {
    const QColor c = ToQColor(d.fill->Resolve(a));
    if (c.alpha() > 0) p.fillPath(ShapePath(rect, d.shape, d.radius), c);
  }
  if (extra_fill != nullptr && extra_fill->alpha() > 0) {
    p.fillPath(ShapePath(rect, d.shape, d.radius), *extra_fill);
  }
  if (d.stroke && d.stroke_width > 0) {
    const QColor c = ToQColor(d.stroke->Resolve(a));
    if (c.alpha() > 0) {
      // An inner stroke: the line lies inside the shape's edge.
      const double half = d.stroke_width / 2;
      // A pen straddles its path, so the path moves in by half the width. With a stroke of 2 and a
      // radius of 8, the path is inset by 1 and its radius becomes 7, keeping the outer edge on
      // the fill's corner. A capsule's radius is worked out afresh from the smaller rectangle.
      QRectF inner = rect.adjusted(half, half, -half, -half);
      double radius = d.shape == Shape::kRounded ? std::max(0.0, d.radius - half) : d.radius;
      QPen pen(c, d.stroke_width);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawPath(ShapePath(inner, d.shape, radius));
    }
  }
}

bool IsSvg(const std::string& bytes) {
  std::size_t i = 0;
  // Skips a UTF-8 byte order mark. Input shorter than three bytes simply compares unequal.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
  // The first visible character must open a tag, but the svg element may come later, so an XML
  // declaration or a comment before it is accepted.
  return i < bytes.size() && bytes[i] == '<' && bytes.find("<svg", i) != std::string::npos;
}

// Returns a null image for data that is unreadable, too large or of a format that doesn't report
// its size up front.
QImage DecodeImage(const std::string& bytes) {
  // Wraps the bytes without copying them, so they must stay alive and unchanged while the reader
  // is in use, as they do within this call.
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Applies the orientation stored in the picture, so photographs come out upright.
  reader.setAutoTransform(true);
  // Pictures come from outside: the header's size is checked before anything is decoded.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > kMaxImageSide || size.height() > kMaxImageSide) return {};
  // The limit is in megabytes, at four bytes per pixel, with one added to make up for the integer
  // division. A side of 4096 would give 64 + 1 = 65.
  reader.setAllocationLimit(kMaxImageSide * kMaxImageSide * 4 / (1024 * 1024) + 1);
  QImage img = reader.read();
  // Checks what was really decoded, not just what the header announced. A failed read has width
  // and height 0 and passes through as a null image.
  if (img.width() > kMaxImageSide || img.height() > kMaxImageSide) return {};
  return img;
}

// Draws the icon at two pixels per point on a 24-unit grid. The ring is the same in both states;
// only the dot changes, solid when connected and hollow when not.
QImage TrayIconRenderer::Render(double size, bool connected, const QColor& colour) {
  // Also turns away NaN and infinity, which could not be converted to a pixel count below.
  if (!std::isfinite(size) || size <= 0 || size > 4096) return {};
  const int pixels = static_cast<int>(2 * size);
  QImage img(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  // Covers a failed allocation and sizes below half a point, where the pixel count truncates to 0.
  if (img.isNull()) return {};
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // One drawing unit is one point, two pixels.
  p.scale(2, 2);
  const double u = size / 24;
  // The grid's y axis grows upwards: its (x, y) is (x, size - y) here. Qt's angles turn
  // counter-clockwise on screen in sixteenths of a degree, as the grid's do in degrees: the
  // ring runs from 81 degrees through 288 of them, leaving its gap around 45, at the upper
  // right.
  QPen pen(colour, 3 * u, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // At a size of 24 the ring's box is (3, 3, 18, 18). The arc ends at 81 + 288 = 369, that is 9
  // degrees, so the gap spans 9 to 81.
  p.drawArc(QRectF(size / 2 - 9 * u, size / 2 - 9 * u, 18 * u, 18 * u), 81 * 16, 288 * 16);
  // The dot centred at (19.6, 19.6) with radius 2.8, in the gap.
  const QRectF dot(19.6 * u - 2.8 * u, size - (19.6 * u + 2.8 * u), 5.6 * u, 5.6 * u);
  if (connected) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
  } else {
    // The brush is still NoBrush from the ring, so only a thinner outline is drawn.
    pen.setWidthF(1.8 * u);
    p.setPen(pen);
  }
  p.drawEllipse(dot);
  // The painter has to let go of the image before the image is altered and returned.
  p.end();
  // Marks the picture as double density: 44 pixels then measure 22 points.
  img.setDevicePixelRatio(2);
  return img;
}

void Box::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A rule replaces the decoration altogether and fills only the contents rectangle, so the
  // margins stay unpainted.
  if (rule) {
    p.fillRect(contentsRect(), ToQColor(rule->Resolve(Seen(this, *ctx_))));
    return;
  }
  PaintDecoration(p, QRectF(rect()), decoration, Seen(this, *ctx_));
}

TextLabel::TextLabel(Context* ctx, QWidget* parent) : QLabel(parent), ctx_(ctx) {
  // Its colour is its own, inside a button too (which would hand it ButtonText).
  setForegroundRole(QPalette::WindowText);
  // Names and messages come from the network: never guess at rich text.
  setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::NoTextInteraction);
}

QSize TextLabel::sizeHint() const {
  // The text's natural width on one line (a wrapping label would otherwise pick a narrow
  // width of its own); the height for that width.
  const QFontMetricsF fm(font());
  qreal widest = 0;
  for (const auto& line : text().split(QLatin1Char('\n'))) {
    // Each hard line break starts a new line, so the longest of them sets the width. Empty text
    // still yields one empty line.
    widest = std::max(widest, fm.horizontalAdvance(line));
  }
  const QMargins m = contentsMargins();
  // Rounded up with a little room: at exactly its advance the label's own layout may wrap.
  int w = static_cast<int>(std::ceil(widest)) + 2 + m.left() + m.right();
  int h = wordWrap() ? heightForWidth(w) : QLabel::sizeHint().height();
  // Caps the height at max_lines lines: with a line spacing of 17.2 and two lines, that is 18 * 2
  // = 36 plus the margins. Zero or less means no cap.
  if (max_lines > 0) {
    h = std::min(h,
                 static_cast<int>(std::ceil(fm.lineSpacing())) * max_lines + m.top() + m.bottom());
  }
  return {w, h};
}

QSize TextLabel::minimumSizeHint() const {
  // A single-line label may be squeezed to 24 pixels, or its natural width if that is less,
  // because paintEvent shortens the text with an ellipsis.
  if (max_lines == 1) return {std::min(sizeHint().width(), 24), sizeHint().height()};
  return QLabel::minimumSizeHint();
}

void TextLabel::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  PaintDecoration(p, QRectF(rect()), decoration, Seen(this, *ctx_));
  // QLabel doesn't elide, so a one-line label draws its own text, cut to the present width.
  if (max_lines == 1 && !wordWrap()) {
    const QRect r = contentsRect();
    const QFontMetrics fm(font());
    const QString shown = fm.elidedText(text(), Qt::ElideRight, r.width());
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    p.drawText(r, static_cast<int>(alignment()), shown);
    return;
  }
  // QLabel's paintEvent opens its own painter on this widget, and only one may be active at a
  // time.
  p.end();
  QLabel::paintEvent(e);
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor c = ToQColor(colour.Resolve(Seen(this, *ctx_)));
  const qreal dpr = devicePixelRatioF();
  QPixmap pm = SymbolPixmap(name, side, c, dpr);
  // Centres the symbol: a side of 16 in a width of 20 starts at 2.
  const int x = (width() - side) / 2, y = (height() - side) / 2;
  p.drawPixmap(x, y, pm);
}

ButtonWidget::ButtonWidget(Context* ctx, QWidget* parent) : QAbstractButton(parent), ctx_(ctx) {
  setAttribute(Qt::WA_Hover);
  // Reachable with Tab, but a click doesn't take the focus away from, say, a text field.
  setFocusPolicy(Qt::TabFocus);
  // The pressed look depends on opacity, so both edges of a press recompute it.
  connect(this, &QAbstractButton::pressed, this, [this] { UpdateOpacity(); });
  connect(this, &QAbstractButton::released, this, [this] { UpdateOpacity(); });
}

// The content sits in a layout inside the button, and QAbstractButton takes no size from it, so
// both hints pass on the layout's.
QSize ButtonWidget::sizeHint() const {
  return layout() ? layout()->sizeHint() : QSize(0, 0);
}
QSize ButtonWidget::minimumSizeHint() const {
  return layout() ? layout()->minimumSize() : QSize(0, 0);
}

void ButtonWidget::UpdateOpacity() {
  double o = opacity;
  // Disabled wins over pressed, so the two factors never multiply together.
  if (!isEnabled()) {
    o *= disabled_opacity;
  } else if (isDown() || preview.pressed) {
    o *= pressed_opacity;
  }
  // The clip goes along on every call, since SetEffect replaces opacity and clip as a set.
  SetEffect(this, o, decoration.clip ? std::optional<Shape>(decoration.shape) : std::nullopt,
            decoration.radius);
  // The fill also depends on the pressed state, so a repaint is needed even when SetEffect finds
  // nothing to change.
  update();
}

void ButtonWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor fill(Qt::transparent);
  // The preview flags force a look without any real input, but a disabled button shows neither
  // state.
  const bool pressed = (isDown() || preview.pressed) && isEnabled();
  const bool hovered = (hovered_ || preview.hovered) && isEnabled();
  if (highlight == Highlight::kRow) {
    fill = ToQColor(Resolve(RowFill(hovered, pressed, selected), Seen(this, *ctx_)));
  } else if (highlight == Highlight::kHover && hovered) {
    fill = ToQColor(Resolve(DashboardPalette::kHoverFill, Seen(this, *ctx_)));
  }
  PaintDecoration(p, QRectF(rect()), decoration, Seen(this, *ctx_),
                  highlight != Highlight::kNone ? &fill : nullptr);
  // The dotted focus outline is for buttons without a highlight. The half-unit inset centres the
  // one-unit line on the pixels at the edge.
  if (hasFocus() && focusPolicy() != Qt::NoFocus && highlight == Highlight::kNone) {
    QPen pen(ToQColor(Resolve(DashboardPalette::kText, Seen(this, *ctx_))), 1, Qt::DotLine);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  }
}

void ButtonWidget::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void ButtonWidget::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

void ButtonWidget::changeEvent(QEvent* e) {
  // Enabling or disabling doesn't go through the pressed or released signals, so the opacity is
  // refreshed here.
  if (e->type() == QEvent::EnabledChange) UpdateOpacity();
  QAbstractButton::changeEvent(e);
}

SwitchWidget::SwitchWidget(Context* ctx, QWidget* parent) : QAbstractButton(parent), ctx_(ctx) {
  // QAbstractButton then flips the checked state on a click, and paintEvent only reads it.
  setCheckable(true);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SwitchWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Appearance& a = Seen(this, *ctx_);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const QColor on = ToQColor(tint ? tint->Resolve(a) : Resolve(DashboardPalette::kSwitchOn, a));
  const QColor off =
      ToQColor(Resolve(DashboardPalette::kLine, a).WithAlpha(a.dark ? 0.25f : 0.18f));
  p.setOpacity(isEnabled() ? 1.0 : 0.4);
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? on : off);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double d = track.height() - 4;
  // The knob keeps 2 units from the track's edge. In a 40 by 22 widget the track is 38 by 20 from
  // (1, 1) and the knob 16 wide, so x is 3 when off and 39 - 2 - 16 = 21 when on.
  const double x = isChecked() ? track.right() - 2 - d : track.left() + 2;
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

FieldWidget::FieldWidget(Context* ctx, QWidget* parent) : QLineEdit(parent), ctx_(ctx) {
  setFrame(false);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  setAutoFillBackground(false);
}

void FieldWidget::focusInEvent(QFocusEvent* e) {
  QLineEdit::focusInEvent(e);
  if (on_focus) on_focus(true);
}

void FieldWidget::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);
  // Losing focus to a popup or another window is not the user leaving the field.
  if (e->reason() == Qt::PopupFocusReason || e->reason() == Qt::ActiveWindowFocusReason) return;
  if (on_focus) on_focus(false);
}

TextAreaWidget::TextAreaWidget(Context* ctx, QWidget* parent) : QPlainTextEdit(parent), ctx_(ctx) {
  setFrameShape(QFrame::NoFrame);
  // Tab moves to the next widget instead of typing a tab character.
  setTabChangesFocus(true);
  setAutoFillBackground(false);
  // The viewport is a widget of its own and would otherwise be able to cover the decoration
  // painted beneath it.
  viewport()->setAutoFillBackground(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  document()->setDocumentMargin(0);
}

std::string TextAreaWidget::Text() const {
  // The raw text: no-break spaces stay as typed; paragraph and line separators are line
  // breaks.
  QString t = document()->toRawText();
  for (auto& c : t) {
    if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) c = QLatin1Char('\n');
  }
  return t.toStdString();
}

void TextAreaWidget::SetText(const std::string& text) {
  // Setting the text resets the cursor and the undo history, so nothing is touched when it already
  // matches, as when the user's own typing is handed back.
  if (Text() == text) return;
  const int position = textCursor().position();
  // setPlainText reports a text change like typing does; while this flag is set, a handler can
  // tell the two apart.
  applying = true;
  setPlainText(QString::fromStdString(text));
  applying = false;
  QTextCursor c = textCursor();
  // characterCount includes the final paragraph mark: "abc" counts 4, so the last valid position
  // is 3. A cursor beyond the new text's end moves there.
  c.setPosition(std::min(position, static_cast<int>(document()->characterCount()) - 1));
  setTextCursor(c);
}

bool TextAreaWidget::event(QEvent* e) {
  // In a scroll area paintEvent draws the viewport, so the frame around the text is painted here.
  // The painter closes with its block, before the base class handles the event.
  if (e->type() == QEvent::Paint) {
    QPainter p(this);
    PaintDecoration(p, QRectF(rect()), decoration, Seen(this, *ctx_));
  }
  return QPlainTextEdit::event(e);
}

void TextAreaWidget::focusInEvent(QFocusEvent* e) {
  QPlainTextEdit::focusInEvent(e);
  if (on_focus) on_focus(true);
}

void TextAreaWidget::focusOutEvent(QFocusEvent* e) {
  QPlainTextEdit::focusOutEvent(e);
  if (e->reason() == Qt::PopupFocusReason || e->reason() == Qt::ActiveWindowFocusReason) return;
  if (on_focus) on_focus(false);
}

namespace {
// A segment is 28 - 2 * 2 = 24 high inside its track.
constexpr double kSegmentHeight = 28;
constexpr double kSegmentInset = 2;
constexpr double kSegmentPadding = 12;
}  // namespace

SegmentedWidget::SegmentedWidget(Context* ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The one source of segment geometry: sizing, hit testing and painting all call it, so they agree.
// A title 40.3 wide gives 41 + 24 = 65, so the first segment runs from 2 to 67 and the next starts
// at 67.
std::vector<QRectF> SegmentedWidget::Segments() const {
  // Each as wide as its title in the chosen segment's font, so nothing moves on a change.
  const QFontMetricsF fm(ToQFont(FontOf(DashboardType::kBodyEmphasis), Seen(this, *ctx_)));
  std::vector<QRectF> rects;
  double x = kSegmentInset;
  for (const auto& t : titles) {
    const double w = std::ceil(fm.horizontalAdvance(t)) + 2 * kSegmentPadding;
    rects.emplace_back(x, kSegmentInset, w, kSegmentHeight - 2 * kSegmentInset);
    x += w;
  }
  return rects;
}

QSize SegmentedWidget::sizeHint() const {
  auto rects = Segments();
  // Adds the closing inset after the last segment: 67 becomes 69. Without titles only that inset
  // of 2 remains.
  const double w = rects.empty() ? 0 : rects.back().right();
  return {static_cast<int>(std::ceil(w + kSegmentInset)), static_cast<int>(kSegmentHeight)};
}

// Gives -1 outside the segments, the inset around them included. A point exactly on a shared edge
// belongs to the left one, which is tested first.
int SegmentedWidget::SegmentAt(const QPointF& p) const {
  auto rects = Segments();
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (rects[i].contains(p)) return static_cast<int>(i);
  }
  return -1;
}

void SegmentedWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Appearance& a = Seen(this, *ctx_);
  if (!isEnabled()) p.setOpacity(0.5);
  const QRectF whole(0, 0, width(), kSegmentHeight);
  const double r = kSegmentHeight / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(ToQColor(Resolve(DashboardPalette::kPick, a)));
  p.drawRoundedRect(whole, r, r);
  const QFont regular = ToQFont(FontOf(DashboardType::kBody), a);
  const QFont emphasis = ToQFont(FontOf(DashboardType::kBodyEmphasis), a);
  auto rects = Segments();
  for (std::size_t i = 0; i < rects.size(); ++i) {
    // A chosen value outside the list, such as -1, leaves every segment plain.
    const bool on = static_cast<int>(i) == chosen;
    const QRectF seg = rects[i];
    if (on) {
      const double sr = seg.height() / 2;
      p.setPen(Qt::NoPen);
      p.setBrush(ToQColor(Resolve(DashboardPalette::kSurface, a)));
      p.drawRoundedRect(seg, sr, sr);
      // A one-point border inside the segment's capsule.
      p.setPen(QPen(ToQColor(Resolve(DashboardPalette::kLine, a)), 1));
      p.setBrush(Qt::NoBrush);
      const QRectF inner = seg.adjusted(0.5, 0.5, -0.5, -0.5);
      p.drawRoundedRect(inner, inner.height() / 2, inner.height() / 2);
    }
    p.setFont(on ? emphasis : regular);
    p.setPen(ToQColor(Resolve(on ? DashboardPalette::kText : DashboardPalette::kMuted, a)));
    p.drawText(seg, Qt::AlignCenter | Qt::TextSingleLine, titles[i]);
  }
  if (hasFocus()) {
    p.setPen(QPen(ToQColor(Resolve(DashboardPalette::kText, a)), 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(whole.adjusted(0.5, 0.5, -0.5, -0.5), r, r);
  }
}

// Only remembers the segment; the choice is made on release, so dragging off it cancels.
void SegmentedWidget::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  pressed_ = SegmentAt(e->position());
}

void SegmentedWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
  const int at = SegmentAt(e->position());
  const bool same = at >= 0 && at == pressed_;
  pressed_ = -1;
  // Reports the choice without changing chosen, which is left to whoever handles on_choose.
  // Clicking the segment already chosen reports nothing.
  if (same && at != chosen && on_choose) on_choose(at);
}

void SegmentedWidget::keyPressEvent(QKeyEvent* e) {
  const int n = static_cast<int>(titles.size());
  int to = chosen;
  if (e->key() == Qt::Key_Left) to = std::max(0, chosen - 1);
  if (e->key() == Qt::Key_Right) to = std::min(n - 1, chosen + 1);
  if (e->key() != Qt::Key_Left && e->key() != Qt::Key_Right) return QWidget::keyPressEvent(e);
  // The ends don't wrap round: Left on the first segment does nothing. With no titles Right
  // computes -1, which the lower bound stops.
  if (to != chosen && to >= 0 && on_choose) on_choose(to);
}

PickerWidget::PickerWidget(Context* ctx, QWidget* parent) : QComboBox(parent), ctx_(ctx) {
  setSizeAdjustPolicy(QComboBox::AdjustToContents);
  setFocusPolicy(Qt::StrongFocus);
}

// Brings the list in line with items while signals are blocked, so no listener takes this for a
// choice by the user.
void PickerWidget::SetOptions(const std::vector<MenuItem>& items) {
  const QSignalBlocker block(this);
  // Entries are rebuilt only when their number or a title differs; otherwise the existing ones
  // stay and just the flags and selection are refreshed.
  bool same = count() == static_cast<int>(items.size());
  for (int i = 0; same && i < count(); ++i) {
    same = itemText(i) == QString::fromStdString(items[i].title);
  }
  if (!same) {
    clear();
    for (const auto& item : items) addItem(QString::fromStdString(item.title));
  }
  // Stays -1, no selection, when no item is checked. If several are, the last one wins.
  int chosen = -1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].checked) chosen = static_cast<int>(i);
    // Options that cannot be chosen are shown greyed.
    setItemData(static_cast<int>(i), items[i].enabled ? QVariant() : QVariant(0), Qt::UserRole - 1);
  }
  if (currentIndex() != chosen) setCurrentIndex(chosen);
  view()->setPalette(palette());
}

// Decodes a raster picture once, here. An SVG keeps only its bytes and is rendered by paintEvent
// at the size needed.
void ImageWidget::SetData(ImageData data) {
  if (data == data_) return;
  data_ = std::move(data);
  image_ = {};
  svg_ = false;
  // The scaled copy belongs to the old data, and paintEvent would go on using it if the size
  // stayed the same.
  scaled_ = {};
  if (data_) {
    svg_ = IsSvg(*data_);
    if (!svg_) image_ = DecodeImage(*data_);
  }
  update();
}

void ImageWidget::paintEvent(QPaintEvent*) {
  if (!data_ || width() <= 0 || height() <= 0) return;
  const qreal dpr = devicePixelRatioF();
  const QSize px(static_cast<int>(std::lround(width() * dpr)),
                 static_cast<int>(std::lround(height() * dpr)));
  // Scaling is repeated only when the size in device pixels changes; a 200 by 100 widget at a
  // ratio of 2 needs 400 by 200.
  if (scaled_.isNull() || scaled_.size() != px) {
    QImage out;
    if (svg_) {
      QSvgRenderer svg(QByteArray(data_->data(), static_cast<qsizetype>(data_->size())));
      if (svg.isValid()) {
        out = QImage(px, QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        svg.setAspectRatioMode(Qt::KeepAspectRatioByExpanding);
        svg.render(&p, QRectF(QPointF(0, 0), QSizeF(px)));
      }
    } else if (!image_.isNull()) {
      // Scaled to cover, then the middle cut out.
      QImage cover = image_.scaled(px, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
      // For a 300 by 100 picture in a 100 by 100 widget, the cover is 300 wide and the cut starts
      // at 100.
      out = cover.copy((cover.width() - px.width()) / 2, (cover.height() - px.height()) / 2,
                       px.width(), px.height());
    }
    // Data that could not be decoded leaves the widget blank.
    if (out.isNull()) return;
    scaled_ = QPixmap::fromImage(out);
    scaled_.setDevicePixelRatio(dpr);
  }
  QPainter p(this);
  p.drawPixmap(0, 0, scaled_);
}

namespace {
double WallSeconds(const Context* ctx) {
  if (ctx->wall_clock) return ctx->wall_clock();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  constexpr double kFrom1970To2001 = 978307200.0;
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9 - kFrom1970To2001;
}
}  // namespace

MarkWidget::MarkWidget(Context* ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  timer_.setInterval(16);
  // Qt's default coarse timers may be off by about 5 percent, which would show as uneven turning.
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { update(); });
}

MarkWidget::~MarkWidget() {
  // animation_timers counts the running timers of all widgets on this context, so one destroyed
  // while turning must take itself off. The context must therefore outlive the widget.
  if (timer_.isActive()) --ctx_->animation_timers;
}

void MarkWidget::SetPhase(MarkPhase phase) {
  phase_ = phase;
  // The timer follows the phase, so phase_ has to be set first.
  UpdateTimer();
  update();
}

bool MarkWidget::Spins() const {
  return phase_ == MarkPhase::kConnecting && !Seen(this, *ctx_).reduce_motion;
}

void MarkWidget::UpdateTimer() {
  // Frames are drawn only while the mark turns and can be seen.
  const bool want = Spins() && isVisible();
  // The timer and the shared count change together, and only on a real start or stop, so repeated
  // calls don't count twice.
  if (want && !timer_.isActive()) {
    timer_.start();
    ++ctx_->animation_timers;
  } else if (!want && timer_.isActive()) {
    timer_.stop();
    --ctx_->animation_timers;
  }
}

void MarkWidget::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  UpdateTimer();
}

void MarkWidget::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  UpdateTimer();
}

void MarkWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Appearance& a = Seen(this, *ctx_);
  const double w = std::min(width(), height());
  const double u = w / 24.0;
  // Centres the square mark: in a 40 by 24 widget it moves 8 to the right.
  p.translate((width() - w) / 2, (height() - w) / 2);
  if (Spins()) {
    const double t = WallSeconds(ctx_);
    // One turn takes 1.6 seconds, so 0.4 seconds in gives 90 degrees. The angle comes from the
    // clock, not from counting frames: late frames don't slow the mark, and several marks turn in
    // step.
    const double angle = std::fmod(t, 1.6) / 1.6 * 360.0;
    // The painter rotates about its origin, so the centre is moved there and back.
    p.translate(w / 2, w / 2);
    p.rotate(angle);
    p.translate(-w / 2, -w / 2);
  }
  // The ring: from -9 to 279 degrees, turning towards +y (clockwise on screen), which leaves
  // its gap at the upper right.
  QColor ring = ToQColor(colour_.Resolve(a));
  if (phase_ == MarkPhase::kOff) ring.setAlphaF(ring.alphaF() * 0.5);
  QPen pen(ring, 3 * u, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QRectF circle(3 * u, 3 * u, 18 * u, 18 * u);
  // Qt counts anticlockwise, so the negative span runs clockwise from 9 degrees, leaving the same
  // 9 to 81 gap as the tray icon.
  p.drawArc(circle, 9 * 16, -288 * 16);
  const QRectF dot(16.8 * u, 1.6 * u, 5.6 * u, 5.6 * u);
  switch (phase_) {
    case MarkPhase::kOff: {
      const double sw = 1.4 * u;
      p.setPen(QPen(ToQColor(Resolve(DashboardPalette::kInkMuted, a)), sw));
      p.setBrush(Qt::NoBrush);
      // Inset by half the line, so the hollow dot's outer edge matches the filled dots of the
      // other phases.
      p.drawEllipse(dot.adjusted(sw / 2, sw / 2, -sw / 2, -sw / 2));
      break;
    }
    case MarkPhase::kConnecting:
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::white);
      p.drawEllipse(dot);
      break;
    case MarkPhase::kOn:
      p.setPen(Qt::NoPen);
      p.setBrush(ToQColor(Resolve(DashboardPalette::kTeal, a)));
      p.drawEllipse(dot);
      break;
  }
}

ProgressWidget::ProgressWidget(Context* ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  timer_.setInterval(80);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { update(); });
}

ProgressWidget::~ProgressWidget() {
  // Keeps the shared count right, as in MarkWidget's destructor.
  if (timer_.isActive()) --ctx_->animation_timers;
}

QSize ProgressWidget::sizeHint() const {
  if (value) return {100, 4};
  const int s = small ? 16 : 32;
  return {s, s};
}

void ProgressWidget::UpdateTimer() {
  // A known value shows a still bar; only the spinner needs frames.
  const bool want = !value && isVisible();
  if (want && !timer_.isActive()) {
    timer_.start();
    ++ctx_->animation_timers;
  } else if (!want && timer_.isActive()) {
    timer_.stop();
    --ctx_->animation_timers;
  }
}

void ProgressWidget::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  UpdateTimer();
}

void ProgressWidget::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  UpdateTimer();
}

void ProgressWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor c = ToQColor(colour.Resolve(Seen(this, *ctx_)));
  if (value) {
    const QRectF r(0, (height() - 4) / 2.0, width(), 4);
    QColor track = c;
    track.setAlphaF(0.2);
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(r, 2, 2);
    p.setBrush(c);
    p.drawRoundedRect(
        QRectF(r.left(), r.top(), r.width() * std::clamp(*value, 0.0, 1.0), r.height()), 2, 2);
    return;
  }
  // Twelve spokes, the brightest turning a step every 80 ms with the wall clock.
  const double side = std::min(width(), height());
  // Half a second on the clock is 6.25 steps, so spoke 6 leads.
  const int lead = static_cast<int>(std::fmod(WallSeconds(ctx_) / 0.08, 12.0));
  p.translate(width() / 2.0, height() / 2.0);
  for (int i = 0; i < 12; ++i) {
    // The lead spoke is the brightest; those behind it fade.
    QColor spoke = c;
    // The added 12 keeps the distance from going negative. With spoke 2 leading, spoke 1 is one
    // step behind at 0.93 of the colour's alpha, and spoke 3 is eleven behind at 0.23.
    spoke.setAlphaF(c.alphaF() * (1.0 - 0.07 * ((lead - i + 12) % 12)));
    p.setPen(QPen(spoke, std::max(1.5, side / 12), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.42));
    // Turns add up, so every spoke is drawn with the same upright line, 30 degrees on from the
    // last.
    p.rotate(30);
  }
}

ScrollWidget::ScrollWidget(Context* ctx, QWidget* parent) : QScrollArea(parent), ctx(ctx) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  driver.Attach(this);
}

QSize ScrollWidget::sizeHint() const {
  const QWidget* doc = widget();
  if (doc == nullptr || !fits_content) return QScrollArea::sizeHint();
  // The height is asked for at the present width, since wrapped content grows taller as it
  // narrows.
  const int w = std::max(width(), doc->minimumSizeHint().width());
  const int h = doc->hasHeightForWidth() ? doc->heightForWidth(w) : doc->sizeHint().height();
  return {doc->sizeHint().width(), h};
}

bool ScrollWidget::viewportEvent(QEvent* e) {
  // A change in the content's layout changes this widget's own hint, so the parent layout is told
  // to ask again.
  if (e->type() == QEvent::LayoutRequest && fits_content) {
    updateGeometry();
    UpdateScrollBar();
  }
  return QScrollArea::viewportEvent(e);
}

bool ScrollWidget::event(QEvent* e) {
  if (e->type() == QEvent::LayoutRequest && fits_content) {
    updateGeometry();
    UpdateScrollBar();
  }
  return QScrollArea::event(e);
}

void ScrollWidget::resizeEvent(QResizeEvent* e) {
  // The policy is settled before the base class lays out the viewport for the new size.
  UpdateScrollBar();
  QScrollArea::resizeEvent(e);
}

void ScrollWidget::UpdateScrollBar() {
  const QWidget* doc = widget();
  Qt::ScrollBarPolicy policy = Qt::ScrollBarAsNeeded;
  if (doc != nullptr && fits_content) {
    const int h =
        doc->hasHeightForWidth() ? doc->heightForWidth(width()) : doc->sizeHint().height();
    // Content that fits at full width gets no bar. Left to Qt, a bar could appear in passing,
    // narrow the text, make it taller and so justify itself.
    if (h <= height()) policy = Qt::ScrollBarAlwaysOff;
  }
  if (verticalScrollBarPolicy() != policy) setVerticalScrollBarPolicy(policy);
}

double ScrollWidget::Offset() const {
  return verticalScrollBar()->value();
}

void ScrollWidget::SetOffset(double y) {
  // The scroll bar works in whole pixels and clamps the value to its own range.
  verticalScrollBar()->setValue(static_cast<int>(std::lround(y)));
}

// The first direct child that is a QLabel; the other methods treat its absence as zero size or
// nothing to do.
QLabel* BalancedBox::Child() const {
  for (QObject* o : children()) {
    if (auto* l = qobject_cast<QLabel*>(o)) return l;
  }
  return nullptr;
}

// Hands BalancedWidth the limit, the label's natural width and a way to measure its height at a
// trial width. Trial widths are floored because a label is laid out in whole pixels.
double BalancedBox::WidthFor(std::optional<double> proposed) const {
  QLabel* l = Child();
  if (l == nullptr) return 0;
  const double limit = BalancedLimit(proposed, max_width);
  const double ideal = l->sizeHint().width();
  return BalancedWidth(limit, ideal, [l](double w) {
    return static_cast<double>(l->heightForWidth(static_cast<int>(std::floor(w))));
  });
}

QSize BalancedBox::sizeHint() const {
  QLabel* l = Child();
  if (l == nullptr) return {0, 0};
  const int w = static_cast<int>(WidthFor(std::nullopt));
  return {w, l->heightForWidth(w)};
}

int BalancedBox::heightForWidth(int w) const {
  QLabel* l = Child();
  if (l == nullptr) return 0;
  // Measures at the balanced width, not at w, so it matches the geometry resizeEvent gives the
  // label.
  return l->heightForWidth(static_cast<int>(WidthFor(static_cast<double>(w))));
}

void BalancedBox::resizeEvent(QResizeEvent*) {
  QLabel* l = Child();
  if (l == nullptr) return;
  const int w = static_cast<int>(WidthFor(static_cast<double>(width())));
  const int h = l->heightForWidth(w);
  // The child's top centre at the middle of the top edge (or its top left at the corner).
  l->setGeometry(leading ? 0 : (width() - w) / 2, 0, w, std::max(h, 0));
}

}  // namespace corvane::ui::qt
