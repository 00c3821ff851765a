/*
 * Shows queued messages one at a time as a bar over a surface and lets a sideways drag dismiss
 * them early. showMessage() queues an entry, showNext() turns the oldest one into a bar and starts
 * its timer, and both the timer and a swipe end in dismissCurrent(), which calls showNext() again.
 * _current marks the place as taken, so it has to be cleared before the next bar can appear.
 * place() recomputes the geometry on showing, on a margin change and when the surface is resized.
 */
#include "widgets/snack_bar.h"

#include "theme/app_theme.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

namespace {

constexpr int kSideMargin = 15;
constexpr int kMaxWidth = 640;

} // namespace

SnackBar::SnackBar(const QString& message, QWidget* parent) : QFrame(parent), _message(message)
{
    const AppTheme theme = AppTheme::dark();
    setObjectName(QStringLiteral("velmoraSnackBar"));
    setAttribute(Qt::WA_StyledBackground);
    setAccessibleName(message);
    setCursor(Qt::OpenHandCursor);

    _label = new QLabel(message, this);
    _label->setObjectName(QStringLiteral("velmoraSnackBarText"));
    _label->setFont(theme.font(13));
    _label->setWordWrap(true);
    _label->setTextFormat(Qt::PlainText);
    _label->setAlignment(Qt::AlignVCenter | Qt::AlignLeading);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->addWidget(_label);
}

int SnackBar::readingSign() const
{
    return layoutDirection() == Qt::RightToLeft ? -1 : 1;
}

void SnackBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QFrame::mousePressEvent(event);
    _restPosition = pos();
    // Global coordinates, because the bar moves under the pointer and local ones would shift with
    // it.
    _pressX = event->globalPosition().x();
    _dragging = true;
    setCursor(Qt::ClosedHandCursor);
}

void SnackBar::mouseMoveEvent(QMouseEvent* event)
{
    if (!_dragging)
        return QFrame::mouseMoveEvent(event);
    // It follows the pointer only towards the end of the reading direction.
    const qreal along = (event->globalPosition().x() - _pressX) * readingSign();
    // The sign is applied twice, first to measure and then to move: with -1, a drag 40 px to the
    // left gives along = 40 and an offset of -40, while a drag to the right is cut to 0.
    move(_restPosition + QPoint(qRound(qMax<qreal>(0, along)) * readingSign(), 0));
}

void SnackBar::mouseReleaseEvent(QMouseEvent* event)
{
    if (!_dragging || event->button() != Qt::LeftButton)
        return QFrame::mouseReleaseEvent(event);
    _dragging = false;
    setCursor(Qt::OpenHandCursor);
    const qreal along = (event->globalPosition().x() - _pressX) * readingSign();
    // At a width of 640 the limit is 224 px; a shorter drag puts the bar back.
    if (along >= width() * kSwipeFraction) {
        Q_EMIT swipedAway();
        return;
    }
    move(_restPosition);
}

SnackBarHost::SnackBarHost(QWidget* surface, TimeSource& time)
    : QObject(surface), _surface(surface), _time(time)
{
    if (surface)
        surface->installEventFilter(this);
}

SnackBarHost::~SnackBarHost()
{
    _timer.cancel();
    // The bar is a child of the surface, which may live on after the host; the QPointer is null if
    // the bar is already gone.
    delete _current.data();
}

void SnackBarHost::showMessage(const QString& message, qint64 durationMs)
{
    _queue.enqueue({message, durationMs});
    if (!_current)
        showNext();
}

void SnackBarHost::dismissCurrent()
{
    // After a swipe the old bar's timer is still running and would cut the next notice short.
    _timer.cancel();
    if (SnackBar* bar = _current.data()) {
        const QString message = bar->message();
        _current.clear();
        bar->hide();
        // It may be inside its own event handler (a swipe): delete it later.
        bar->deleteLater();
        Q_EMIT messageDismissed(message);
    }
    showNext();
}

QStringList SnackBarHost::pending() const
{
    QStringList messages;
    for (const Entry& entry : _queue)
        messages.append(entry.message);
    return messages;
}

void SnackBarHost::setBottomMargin(int pixels)
{
    _bottomMargin = pixels;
    place();
}

void SnackBarHost::showNext()
{
    if (_current || _queue.isEmpty() || !_surface)
        return;
    const Entry entry = _queue.dequeue();
    auto* bar = new SnackBar(entry.message, _surface);
    _current = bar;
    connect(bar, &SnackBar::swipedAway, this, &SnackBarHost::dismissCurrent);
    place();
    bar->show();
    bar->raise();
    // The display time counts from showing, not from queueing.
    _timer = _time.after(entry.durationMs, this, [this] { dismissCurrent(); });
    QAccessibleEvent alert(bar, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    Q_EMIT messageShown(entry.message);
}

void SnackBarHost::place()
{
    SnackBar* bar = _current.data();
    if (!bar || !_surface)
        return;
    // A surface 800 wide gives a bar of 640 at x = 80; one 400 wide gives 370 at x = 15.
    const int width = qMin(kMaxWidth, _surface->width() - 2 * kSideMargin);
    const int height = bar->hasHeightForWidth() ? bar->heightForWidth(width)
                                                : bar->sizeHint().height();
    bar->setGeometry((_surface->width() - width) / 2,
                     _surface->height() - _bottomMargin - height, width, height);
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _surface && event->type() == QEvent::Resize)
        place();
    return QObject::eventFilter(watched, event);
}
