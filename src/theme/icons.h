#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QPainter;
class QRectF;

// The glyphs of the bundled Material icons font, by code point.
enum class Icon : char16_t {
    Play = 0xe037,
    Pause = 0xe034,
    Plus = 0xe145,
    Minus = 0xe15b,
    Delete = 0xe872,        // bin
    ChevronLeft = 0xe5cb,
    ChevronRight = 0xe5cc,
    ExpandMore = 0xe5cf,
    Schedule = 0xe8b5,      // clock
    CheckCircle = 0xe86c,
    PauseCircle = 0xe036,   // outlined
    ErrorOutline = 0xe001,
    Close = 0xe5cd,
    Settings = 0xe8b8,      // gear
    Speed = 0xe9e4,         // speedometer
};

// Icons are drawn from the icon font at the size and device pixel ratio they are shown at, so
// they stay sharp at every scale. AppTheme::loadFonts() must have run first.
namespace Icons {

// The family name under which the icon font was registered.
QString family();
// The icon font with glyphs `pixelSize` device-independent pixels tall.
QFont font(int pixelSize);
// The glyph as a string, for labels and painters.
QString glyph(Icon icon);

// Draws the glyph centred in `rect`, filling its height.
void paint(QPainter* painter, const QRectF& rect, Icon icon, const QColor& color);

// A `size`×`size` pixmap (device-independent pixels) at `devicePixelRatio`.
QPixmap pixmap(Icon icon, int size, const QColor& color, qreal devicePixelRatio = 1.0);

// A QIcon that renders the glyph afresh for every requested size and scale. Disabled mode uses
// `disabledColor` (the theme's disabled text colour when not given).
QIcon icon(Icon icon, const QColor& color, const QColor& disabledColor = QColor());

} // namespace Icons
