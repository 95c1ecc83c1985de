#pragma once

// Measures every text and icon of a shown window against what is drawn
// behind it: 4.5:1 at least, 3:1 for large text (24 pixels, or 18.66 bold)
// and for icons from 18.66 pixels (solid glyphs, like bold text). The
// background is read from the rendered window, so fills, translucent cards,
// gradients and the controls' own backgrounds all count. It also names the
// texts whose font would change their case (the controls' style puts
// button labels in capitals), the icons the icon font has no glyph for,
// and the texts drawn in a family the program does not name (a generic
// family resolves to whatever else the machine has installed).

#include <QFont>
#include <QFontInfo>
#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "components/icon_font.h"
#include "components/text_fonts.h"

namespace app::test {

inline double channel(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
inline double luminance(QColor c) {
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
inline double contrast(QColor a, QColor b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline QColor over(QColor top, double alpha, QColor below) {
  return QColor::fromRgbF(top.redF() * alpha + below.redF() * (1 - alpha),
                          top.greenF() * alpha + below.greenF() * (1 - alpha),
                          top.blueF() * alpha + below.blueF() * (1 - alpha));
}

inline int distance(QRgb a, QColor b) {
  return std::abs(qRed(a) - b.red()) + std::abs(qGreen(a) - b.green()) + std::abs(qBlue(a) - b.blue());
}

// The colour that covers most of `rect` apart from the ink itself: pixels
// near the text's colour (and near `blended`, the ink as drawn when it is
// translucent) are left out, the rest grouped in buckets of 8 levels per
// channel; the fullest bucket's mean.
inline QColor backgroundOf(const QImage& image, QRect rect, QColor ink, QColor blended = {}) {
  QHash<QRgb, std::array<qint64, 4>> buckets;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = rect.left(); x <= rect.right(); ++x) {
      const QRgb p = line[x];
      if (distance(p, ink) < 60 || (blended.isValid() && distance(p, blended) < 60)) continue;
      auto& b = buckets[qRgb(qRed(p) >> 3, qGreen(p) >> 3, qBlue(p) >> 3)];
      b[0] += qRed(p);
      b[1] += qGreen(p);
      b[2] += qBlue(p);
      b[3] += 1;
    }
  }
  std::array<qint64, 4> best{0, 0, 0, 0};
  for (const auto& b : buckets) {
    if (b[3] > best[3]) best = b;
  }
  if (best[3] == 0) return {};
  return QColor(int(best[0] / best[3]), int(best[1] / best[3]), int(best[2] / best[3]));
}

inline bool isText(const QQuickItem* item) {
  return item->inherits("QQuickText") || item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput");
}

inline double effectiveOpacity(const QQuickItem* item) {
  double opacity = 1;
  for (const QQuickItem* i = item; i != nullptr; i = i->parentItem()) opacity *= i->opacity();
  return opacity;
}

// The part of the item that can be seen: inside the window and inside every
// clipping ancestor; empty when some of it is hidden (then it is not
// measured: what shows of it is measured where it is scrolled into view).
inline QRect visibleRect(const QQuickItem* item, QSize window) {
  const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  QRectF shown = scene.intersected(QRectF(QPointF(0, 0), QSizeF(window)));
  for (const QQuickItem* i = item->parentItem(); i != nullptr; i = i->parentItem()) {
    if (i->clip()) shown = shown.intersected(i->mapRectToScene(QRectF(0, 0, i->width(), i->height())));
  }
  if (shown.width() < scene.width() - 1 || shown.height() < scene.height() - 1) return {};
  return shown.toAlignedRect().intersected(QRect(QPoint(0, 0), window));
}

// The shown, enabled buttons of a window whose middle lies inside it, in
// the order they are drawn.
inline QList<QQuickItem*> shownButtons(QQuickItem* item, QSize window) {
  QList<QQuickItem*> found;
  if (!item->isVisible() || item->opacity() <= 0.01) return found;
  if (item->inherits("QQuickAbstractButton") && item->isEnabled()) {
    const QPointF middle = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    if (QRectF(QPointF(0, 0), QSizeF(window)).contains(middle)) found.append(item);
  }
  for (QQuickItem* child : item->childItems()) found += shownButtons(child, window);
  return found;
}

// The part of `rect` (an item's, in the scene) that its text is drawn in:
// as wide as the text, placed by its alignment.
inline QRect paintedTextRect(const QQuickItem* item, QRect rect) {
  const qreal contentWidth = item->property("contentWidth").toReal();
  const qreal inner = item->width() - item->property("leftPadding").toReal() - item->property("rightPadding").toReal();
  if (contentWidth <= 0 || contentWidth >= inner) return rect;
  const int align = item->property("effectiveHorizontalAlignment").toInt();
  const QPointF origin = item->mapToScene(QPointF(0, 0));
  qreal left = origin.x() + item->property("leftPadding").toReal();
  if (align & Qt::AlignRight) left += inner - contentWidth;
  else if (align & Qt::AlignHCenter) left += (inner - contentWidth) / 2;
  const QRect painted(QPoint(int(std::floor(left)), rect.top()), QPoint(int(std::ceil(left + contentWidth)), rect.bottom()));
  return painted.intersected(rect);
}

// Whether a popup of the window (a tool tip, a dialog) is fading in or out.
inline bool popupFading(QQuickWindow* window) {
  for (QQuickItem* item : window->contentItem()->childItems()) {
    if (!item->inherits("QQuickOverlay")) continue;
    for (QQuickItem* popup : item->childItems()) {
      if (popup->isVisible() && popup->opacity() > 0.01 && popup->opacity() < 0.99) return true;
    }
  }
  return false;
}

// The families the program names for its texts and icons.
inline QStringList programFamilies() {
  const std::optional<IconFont*> icons = IconFont::install().valueOrNull();
  return {QString::fromLatin1(TextFonts::kText), QString::fromLatin1(TextFonts::kMono),
          icons ? (*icons)->family() : QString()};
}

struct Finding {
  QString what;
  double ratio;
  double needed;
};

class ContrastCheck {
 public:
  ContrastCheck(QQuickWindow* window, QImage image) : _window(window), _image(std::move(image)) {
    _image = _image.convertToFormat(QImage::Format_RGB32);
    // A scaled window (QT_SCALE_FACTOR, a font DPI above 96) is grabbed in
    // device pixels; the items are placed in logical ones.
    if (window->width() > 0) _scale = double(_image.width()) / window->width();
    collectCovers(window->contentItem());
  }

  QList<Finding> findings() { return findingsWithin(_window->contentItem()); }
  // The same for the texts and icons of one item (a hovered button).
  QList<Finding> findingsWithin(QQuickItem* root) {
    QList<Finding> found;
    walk(root, found);
    return found;
  }
  int measured() const { return _measured; }
  // The shown texts whose font changes their case, by their nearest
  // objectName and text.
  QStringList recased() {
    QStringList found;
    collectRecased(_window->contentItem(), found);
    return found;
  }
  // The shown texts whose font resolves to none of `families`, by their
  // nearest objectName, text and the family they got.
  QStringList unpinnedFonts(const QStringList& families) {
    QStringList found;
    collectUnpinned(_window->contentItem(), families, found);
    return found;
  }
  // The shown icons whose name the icon font does not have (they draw
  // nothing).
  QStringList unknownIcons() {
    QStringList found;
    collectUnknownIcons(_window->contentItem(), found);
    return found;
  }

 private:
  // A shown message bar, popup or modal dim covers what lies under it.
  void collectCovers(QQuickItem* item) {
    if (!item->isVisible()) return;
    if (item->objectName() == QLatin1String("messageBar") || item->parentItem() == nullptr ||
        item->parentItem()->inherits("QQuickOverlay")) {
      if (item->parentItem() != nullptr) _covers.append(item);
      if (item->parentItem() != nullptr) return;
    }
    for (QQuickItem* child : item->childItems()) collectCovers(child);
  }
  bool covered(const QQuickItem* item, QRect rect) const {
    // A popup stands above everything else.
    for (const QQuickItem* i = item; i != nullptr; i = i->parentItem()) {
      if (i->parentItem() != nullptr && i->parentItem()->inherits("QQuickOverlay")) return false;
    }
    for (const QQuickItem* cover : _covers) {
      bool inside = false;
      for (const QQuickItem* i = item; i != nullptr && !inside; i = i->parentItem()) inside = i == cover;
      if (inside) continue;
      if (cover->mapRectToScene(QRectF(0, 0, cover->width(), cover->height())).toAlignedRect().intersects(rect))
        return true;
    }
    return false;
  }

  // The image's pixels under a rectangle of the scene.
  QRect inImage(QRect rect) const {
    const QRect device(QPoint(int(std::floor(rect.left() * _scale)), int(std::floor(rect.top() * _scale))),
                       QPoint(int(std::ceil((rect.right() + 1) * _scale)) - 1,
                              int(std::ceil((rect.bottom() + 1) * _scale)) - 1));
    return device.intersected(_image.rect());
  }

  static QString nameOf(const QQuickItem* item) {
    QString name;
    for (const QQuickItem* i = item; i != nullptr && name.isEmpty(); i = i->parentItem()) name = i->objectName();
    return name;
  }

  void collectRecased(QQuickItem* item, QStringList& found) {
    if (!item->isVisible()) return;
    if (isText(item) && !item->property("text").toString().trimmed().isEmpty() &&
        item->property("font").value<QFont>().capitalization() != QFont::MixedCase) {
      found.append(QStringLiteral("%1 \"%2\"").arg(nameOf(item), item->property("text").toString()));
    }
    for (QQuickItem* child : item->childItems()) collectRecased(child, found);
  }

  void collectUnpinned(QQuickItem* item, const QStringList& families, QStringList& found) {
    if (!item->isVisible()) return;
    if (isText(item) && !item->property("text").toString().trimmed().isEmpty()) {
      const QString family = QFontInfo(item->property("font").value<QFont>()).family();
      if (!families.contains(family)) {
        found.append(QStringLiteral("%1 \"%2\" (%3)").arg(nameOf(item), item->property("text").toString().left(40), family));
      }
    }
    for (QQuickItem* child : item->childItems()) collectUnpinned(child, families, found);
  }

  void collectUnknownIcons(QQuickItem* item, QStringList& found) {
    if (!item->isVisible()) return;
    const QString name = item->property("name").toString();
    if (isText(item) && !name.isEmpty() && item->property("text").toString().isEmpty() &&
        item->property("font").value<QFont>().family().contains(QLatin1String("Material Icons"))) {
      found.append(QStringLiteral("%1 \"%2\"").arg(nameOf(item), name));
    }
    for (QQuickItem* child : item->childItems()) collectUnknownIcons(child, found);
  }

  void walk(QQuickItem* item, QList<Finding>& found) {
    if (!item->isVisible() || item->opacity() <= 0.01) return;
    if (isText(item)) measure(item, found);
    for (QQuickItem* child : item->childItems()) walk(child, found);
  }

  void measure(QQuickItem* item, QList<Finding>& found) {
    const QString text = item->property("text").toString().trimmed();
    // Disabled controls are exempt; they are dimmed on purpose.
    if (text.isEmpty() || !item->isEnabled()) return;
    const QColor colour = item->property("color").value<QColor>();
    const double alpha = colour.alphaF() * effectiveOpacity(item);
    if (alpha <= 0.01) return;
    const QRect rect = visibleRect(item, _window->size());
    if (rect.width() < 2 || rect.height() < 2 || covered(item, rect)) return;
    const QColor opaque = QColor(colour.red(), colour.green(), colour.blue());
    const QColor overall = backgroundOf(_image, inImage(rect), opaque);
    if (!overall.isValid()) return;
    // Along a gradient the text reads worst where the background is
    // nearest to it: each stretch of the text is measured on its own.
    const QRect painted = paintedTextRect(item, rect);
    const QColor blended = over(opaque, alpha, overall);
    const int stretch = std::max(24, 2 * painted.height());
    QColor background = overall;
    double ratio = contrast(blended, overall);
    for (int x = painted.left(); x + stretch / 2 <= painted.right(); x += stretch) {
      const QRect part(QPoint(x, painted.top()), QPoint(std::min(x + stretch - 1, painted.right()), painted.bottom()));
      const QColor behind = backgroundOf(_image, inImage(part), opaque, blended);
      if (!behind.isValid()) continue;
      const double partRatio = contrast(over(opaque, alpha, behind), behind);
      if (partRatio < ratio) {
        ratio = partRatio;
        background = behind;
      }
    }
    const QFont font = item->property("font").value<QFont>();
    const double pixels = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96 / 72;
    const bool icon = font.family().contains(QLatin1String("Material Icons"));
    const bool bold = icon || font.weight() >= QFont::Bold;
    const double needed = pixels >= 24 || (bold && pixels >= 18.66) ? 3.0 : 4.5;
    ++_measured;
    if (ratio + 1e-6 < needed) {
      found.append({QStringLiteral("%1 \"%2\" (%3 at %4 on %5, %6 px)")
                        .arg(nameOf(item), icon ? QStringLiteral("icon") : text.left(40), colour.name(QColor::HexArgb))
                        .arg(alpha, 0, 'f', 2)
                        .arg(background.name())
                        .arg(pixels),
                    ratio, needed});
    }
  }

  QQuickWindow* _window;
  QImage _image;
  double _scale = 1;
  QList<const QQuickItem*> _covers;
  int _measured = 0;
};

}  // namespace app::test
