#include "theme/icons.h"

#include "theme/app_theme.h"

#include <QIconEngine>
#include <QPainter>

namespace {

class GlyphIconEngine final : public QIconEngine
{
public:
    GlyphIconEngine(Icon icon, QColor color, QColor disabledColor)
        : _icon(icon), _color(color), _disabledColor(disabledColor)
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        // A square centred in the rectangle, so that the glyph keeps its proportions.
        const int side = qMin(rect.width(), rect.height());
        const QRectF square(rect.x() + (rect.width() - side) / 2.0,
                            rect.y() + (rect.height() - side) / 2.0, side, side);
        Icons::paint(painter, square, _icon, colorFor(mode));
    }

    // `size` is in device pixels here: QIcon scales the request before it asks the engine.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

    QIconEngine* clone() const override
    {
        return new GlyphIconEngine(_icon, _color, _disabledColor);
    }

    QString key() const override { return QStringLiteral("velmora-glyph"); }

private:
    QColor colorFor(QIcon::Mode mode) const
    {
        return mode == QIcon::Disabled ? _disabledColor : _color;
    }

    Icon _icon;
    QColor _color;
    QColor _disabledColor;
};

} // namespace

namespace Icons {

QString family()
{
    return QStringLiteral("Material Icons");
}

QFont font(int pixelSize)
{
    QFont font(family());
    font.setPixelSize(qMax(1, pixelSize));
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

QString glyph(Icon icon)
{
    return QString(QChar(static_cast<char16_t>(icon)));
}

void paint(QPainter* painter, const QRectF& rect, Icon icon, const QColor& color)
{
    // The font's em square is its whole line (ascent = em, descent = 0), so a pixel size equal to
    // the rectangle's height makes the glyph fill it exactly.
    painter->save();
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setFont(font(qRound(rect.height())));
    painter->setPen(color);
    painter->drawText(rect, Qt::AlignCenter, glyph(icon));
    painter->restore();
}

QPixmap pixmap(Icon icon, int size, const QColor& color, qreal devicePixelRatio)
{
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const int device = qMax(1, qRound(size * ratio));
    QPixmap pixmap(device, device);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        paint(&painter, QRectF(0, 0, device, device), icon, color);
    }
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QIcon icon(Icon icon, const QColor& color, const QColor& disabledColor)
{
    const QColor disabled = disabledColor.isValid() ? disabledColor : AppTheme::dark().disabledText;
    return QIcon(new GlyphIconEngine(icon, color, disabled));
}

} // namespace Icons
