#pragma once

#include "utils/time_source.h"

#include <QFrame>
#include <QPointer>
#include <QQueue>

class QLabel;

// One floating, rounded notice. It follows a drag in the reading direction and, dragged far
// enough, asks to be dismissed (`swipedAway`).
class SnackBar final : public QFrame
{
    Q_OBJECT

public:
    explicit SnackBar(const QString& message, QWidget* parent);

    QString message() const { return _message; }

    // The fraction of its width that a drag must cover before letting go dismisses it.
    static constexpr double kSwipeFraction = 0.35;

Q_SIGNALS:
    void swipedAway();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // +1 when the reading direction runs to the right on screen, -1 when it runs to the left.
    int readingSign() const;

    QString _message;
    QLabel* _label = nullptr;
    QPoint _restPosition;
    qreal _pressX = 0;
    bool _dragging = false;
};

// Shows notices at the bottom of `surface`, one at a time: each stays for its display time
// (measured by the injected clock) or until it is swiped away, then the next queued one appears.
class SnackBarHost final : public QObject
{
    Q_OBJECT

public:
    SnackBarHost(QWidget* surface, TimeSource& time);
    ~SnackBarHost() override;

    static constexpr qint64 kDefaultDurationMs = 2000;

    // Queues `message`; it appears at once when no notice is showing.
    void showMessage(const QString& message, qint64 durationMs = kDefaultDurationMs);
    // Hides the current notice (if any) and shows the next queued one.
    void dismissCurrent();

    // The notice on screen, or null.
    SnackBar* current() const { return _current; }
    // Messages waiting behind the current one.
    QStringList pending() const;

    // Space kept free below the notices, e.g. over a bar at the bottom of the surface.
    void setBottomMargin(int pixels);

Q_SIGNALS:
    void messageShown(const QString& message);
    void messageDismissed(const QString& message);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry
    {
        QString message;
        qint64 durationMs;
    };

    void showNext();
    void place();

    QPointer<QWidget> _surface;
    TimeSource& _time;
    QQueue<Entry> _queue;
    QPointer<SnackBar> _current;
    TimerHandle _timer;
    int _bottomMargin = 10;
};
