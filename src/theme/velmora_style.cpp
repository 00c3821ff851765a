/*
 * Wraps the Fusion style to cut rounded tooltip masks and to animate presses on themed buttons.
 * polish() attaches a Ripple child to a button that carries the button-kind property, so that
 * property must be set beforehand. From then on the ripple runs by itself: it filters the button's
 * events, a press starts its animation, each animation step repaints it, and it hides once it is
 * neither held nor running.
 */
#include "theme/velmora_style.h"

#include <QAbstractButton>
#include <QBitmap>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyleFactory>
#include <QStyleHintReturnMask>
#include <QStyleOption>
#include <QVariantAnimation>

#include <cmath>

namespace {

// Also the mark by which polish() recognises a button that already has its ripple.
const char* const kRippleName = "velmoraRipple";

// A circle that grows from the press point and fades out, clipped to the button's rounded shape.
class Ripple final : public QWidget
{
public:
    explicit Ripple(QAbstractButton* button) : QWidget(button), _button(button)
    {
        setObjectName(QLatin1String(kRippleName));
        // The ripple lies on top of the button and would otherwise swallow its clicks.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        // Decoration only: screen readers must not see it.
        setAccessibleName(QString());
        _animation.setStartValue(0.0);
        _animation.setEndValue(1.0);
        _animation.setDuration(380);
        _animation.setEasingCurve(QEasingCurve::OutCubic);
        connect(&_animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
        // While the button is still held, the full-grown circle stays visible, and the release
        // hides it.
        connect(&_animation, &QVariantAnimation::finished, this, [this] {
            if (!_held)
                hide();
        });
        button->installEventFilter(this);
        hide();
    }

protected:
    // Watches the button's events and returns false throughout, so the button still handles each
    // of them itself.
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        // The second press of a quick pair arrives as a double click, not as a press.
        case QEvent::MouseButtonDblClick:
            if (_button->isEnabled()) {
                // The ripple covers the button's whole rectangle, so the button's coordinates hold
                // for the ripple too.
                _center = static_cast<QMouseEvent*>(event)->position();
                _held = true;
                setGeometry(_button->rect());
                raise();
                show();
                // start() does nothing on a running animation, so it is stopped first to begin
                // again from zero.
                _animation.stop();
                _animation.start();
            }
            break;
        case QEvent::MouseButtonRelease:
        case QEvent::Leave:
        case QEvent::Hide:
            _held = false;
            // A running animation is left to fade out, and its finished handler does the hiding.
            if (_animation.state() != QAbstractAnimation::Running)
                hide();
            break;
        case QEvent::Resize:
            setGeometry(_button->rect());
            break;
        default:
            break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override
    {
        // This is the eased value, not the elapsed share of time: with OutCubic it passes 0.5
        // after about 78 of the 380 ms.
        const qreal t = _animation.currentValue().toReal();
        const QRectF area = rect();
        // Distance to the farthest corner, so that the circle covers the whole button at t = 1. A
        // press at (30, 10) on a 100 by 40 button gives hypot(70, 30), about 76.
        const qreal far = std::hypot(qMax(_center.x(), area.width() - _center.x()),
                                     qMax(_center.y(), area.height() - _center.y()));
        const QString kind = _button->property(AppTheme::buttonKindProperty()).toString();
        const bool onColour = kind == QLatin1String("filled") || kind == QLatin1String("danger");
        QColor color = onColour ? QColor(0, 0, 0) : QColor(255, 255, 255);
        // Fades out over the second half once the press is released.
        const qreal alpha = _held ? 1.0 : qMax(0.0, 1.0 - (t - 0.5) * 2.0);
        // Up to t = 0.5 the value is 1 or more and is capped; at 0.75 it is 0.5, which gives an
        // opacity of 0.08, and at 1 it is zero.
        color.setAlphaF(0.16 * qMin(1.0, alpha));
        // Repeats the border radii of the style sheet and must change with them. A button 32 high
        // gets 16 instead of 18.
        const qreal radius = kind == QLatin1String("filled") || kind == QLatin1String("outlined")
                                 ? 12.0
                                 : qMin(18.0, area.height() / 2.0);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(area, radius, radius);
        painter.setClipPath(clip);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(_center, far * t, far * t);
    }

private:
    // The parent, which owns the ripple, not the other way round.
    QAbstractButton* _button;
    QVariantAnimation _animation;
    QPointF _center;
    bool _held = false;
};

} // namespace

// The proxy takes ownership of the Fusion style it is given.
VelmoraStyle::VelmoraStyle(const AppTheme& theme)
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))), _theme(theme)
{
}

int VelmoraStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                            QStyleHintReturn* returnData) const
{
    switch (hint) {
    case SH_ToolTip_Mask:
        // Round the tooltip window itself so that the style sheet's corners show.
        if (auto* mask = qstyleoption_cast<QStyleHintReturnMask*>(returnData); mask && option) {
            // The bitmap starts at (0, 0), so the rectangle is moved there; the pixels set to
            // color1 become the visible region. The radius 8 matches the QToolTip rule of the
            // style sheet.
            QBitmap bitmap(option->rect.size());
            bitmap.fill(Qt::color0);
            QPainter painter(&bitmap);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::color1);
            painter.drawRoundedRect(QRectF(option->rect).translated(-option->rect.topLeft()), 8, 8);
            // Painting must be finished before the bitmap is read.
            painter.end();
            mask->region = QRegion(bitmap);
            return 1;
        }
        return 0;
    case SH_UnderlineShortcut:
    case SH_DialogButtonBox_ButtonsHaveIcons:
        return 0;
    case SH_ToolTipLabel_Opacity:
        return 255;
    default:
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

// Runs again at each re-polish, hence the search for an existing ripple. The ripple reads the kind
// while painting, so a changed kind needs no new one.
void VelmoraStyle::polish(QWidget* widget)
{
    QProxyStyle::polish(widget);
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (button && button->property(AppTheme::buttonKindProperty()).isValid()
        && !button->findChild<QWidget*>(QLatin1String(kRippleName), Qt::FindDirectChildrenOnly)) {
        new Ripple(button);
    }
}

// Leaves the ripple in place, to be found again by the next polish().
void VelmoraStyle::unpolish(QWidget* widget)
{
    QProxyStyle::unpolish(widget);
}
