/*
 * Checks the short notices that float over a window: how long they stay, how they queue, where
 * they sit and how a swipe removes them. Each test puts a SnackBarHost on a fresh surface and
 * hands it a hand-driven clock, so time passes only when the test advances it and limits can be
 * checked to the millisecond. Swipes are made of mouse events sent straight to the notice. The
 * surface owns the host, and the clock has to outlive both.
 */
#include "support/manual_time_source.h"
#include "theme/app_theme.h"
#include "widgets/snack_bar.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>

namespace {

// Presses on the notice, drags it `dx` pixels along the screen and lets go there. The events
// carry explicit screen positions because the notice moves under the pointer.
void drag(QWidget* bar, int dx)
{
    // The drag starts at the middle of the notice, and the screen position is worked out once,
    // before anything moves.
    const QPointF local(bar->width() / 2.0, bar->height() / 2.0);
    const QPointF start = bar->mapToGlobal(local);
    const QPointF end = start + QPointF(dx, 0);
    QMouseEvent press(QEvent::MouseButtonPress, local, local, start, Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &press);
    // Moves in four equal steps, so the notice sees a drag and not one jump: for dx = -200 the
    // offsets are -50, -100, -150 and -200.
    for (int step = 1; step <= 4; ++step) {
        const QPointF at = start + QPointF(dx * step / 4.0, 0);
        // The local position is worked out again at each step from where the notice is now. A move
        // names no button of its own but reports the left one as held.
        QMouseEvent move(QEvent::MouseMove, bar->mapFromGlobal(at), bar->mapFromGlobal(at), at,
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(bar, &move);
    }
    // On release the left button is the one that changed, and none is held any more.
    QMouseEvent release(QEvent::MouseButtonRelease, bar->mapFromGlobal(end),
                        bar->mapFromGlobal(end), end, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &release);
}

// An empty string stands for both no notice and a hidden one, so tests can compare the text on
// screen in one step.
QString shownText(SnackBarHost& host)
{
    SnackBar* bar = host.current();
    if (!bar || !bar->isVisible())
        return QString();
    return bar->findChild<QLabel*>()->text();
}

} // namespace

class TestSnackBar : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void showsAtOnceForItsTime();
    void queuedNoticesFollowOneAnother();
    void eachNoticeKeepsItsOwnTime();
    void floatsAtTheBottomCentre();
    void swipeInTheReadingDirectionDismisses_data();
    void swipeInTheReadingDirectionDismisses();
    void swipedNoticeLeavesTheNextItsFullTime();
    void screenReadersGetTheText();
    void renderForReview();

private:
    // Made anew for every test and data row, and deleted in cleanup().
    QWidget* _surface = nullptr;
    ManualTimeSource* _time = nullptr;
};

void TestSnackBar::initTestCase()
{
    AppTheme::apply(*qApp);
}

void TestSnackBar::init()
{
    _surface = new QWidget;
    _surface->resize(1100, 720);
    _surface->show();
    QVERIFY(QTest::qWaitForWindowExposed(_surface));
    _time = new ManualTimeSource;
}

void TestSnackBar::cleanup()
{
    // Goes before the clock, because the host was given a reference to that clock and is destroyed
    // along with the surface.
    delete _surface;   // owns the host
    _surface = nullptr;
    delete _time;
    _time = nullptr;
}

void TestSnackBar::showsAtOnceForItsTime()
{
    // Needs no delete in the test, since the surface is its parent.
    auto* onSurface = new SnackBarHost(_surface, *_time);
    onSurface->showMessage(QStringLiteral("3 لینک جدید به لیست اضافه شد"));
    QCOMPARE(shownText(*onSurface), QStringLiteral("3 لینک جدید به لیست اضافه شد"));

    // A notice shown without a time of its own stays for 2000 ms: still there after 1999, gone one
    // later.
    _time->advance(1999);
    QCOMPARE(shownText(*onSurface), QStringLiteral("3 لینک جدید به لیست اضافه شد"));
    _time->advance(1);
    QCOMPARE(shownText(*onSurface), QString());
    QVERIFY(!onSurface->current());
}

void TestSnackBar::queuedNoticesFollowOneAnother()
{
    auto* host = new SnackBarHost(_surface, *_time);
    QStringList shown;
    connect(host, &SnackBarHost::messageShown, this, [&](const QString& m) { shown.append(m); });
    host->showMessage(QStringLiteral("اول"));
    host->showMessage(QStringLiteral("دوم"));
    host->showMessage(QStringLiteral("سوم"));
    // One at a time, in the order they came.
    QCOMPARE(shownText(*host), QStringLiteral("اول"));
    // The list of waiting notices leaves out the one on screen.
    QCOMPARE(host->pending(), (QStringList{QStringLiteral("دوم"), QStringLiteral("سوم")}));
    QCOMPARE(_surface->findChildren<SnackBar*>().size(), 1);

    _time->advance(2000);
    QCOMPARE(shownText(*host), QStringLiteral("دوم"));
    _time->advance(2000);
    QCOMPARE(shownText(*host), QStringLiteral("سوم"));
    QVERIFY(host->pending().isEmpty());
    _time->advance(2000);
    QCOMPARE(shownText(*host), QString());
    // The signal is sent when a notice appears, not when it is queued, and so records the order on
    // screen.
    QCOMPARE(shown, (QStringList{QStringLiteral("اول"), QStringLiteral("دوم"),
                                 QStringLiteral("سوم")}));
}

void TestSnackBar::eachNoticeKeepsItsOwnTime()
{
    auto* host = new SnackBarHost(_surface, *_time);
    // The second argument replaces the usual 2000 ms for this notice only; the one queued behind
    // it keeps the usual time.
    host->showMessage(QStringLiteral("امکان باز کردن مرورگر وجود نداشت"), 4000);
    host->showMessage(QStringLiteral("بعدی"));
    _time->advance(3999);
    QCOMPARE(shownText(*host), QStringLiteral("امکان باز کردن مرورگر وجود نداشت"));
    _time->advance(1);
    QCOMPARE(shownText(*host), QStringLiteral("بعدی"));
    // The second one's time starts when it appears, not when it was queued.
    _time->advance(1999);
    QCOMPARE(shownText(*host), QStringLiteral("بعدی"));
    _time->advance(1);
    QCOMPARE(shownText(*host), QString());
}

void TestSnackBar::floatsAtTheBottomCentre()
{
    auto* host = new SnackBarHost(_surface, *_time);
    host->showMessage(QStringLiteral("لینک معتبری در Clipboard پیدا نشد"));
    const QRect bar = host->current()->geometry();
    QVERIFY(_surface->rect().contains(bar));
    // Clear of the edges, centred, near the bottom.
    QVERIFY(bar.left() >= 15 && bar.right() <= _surface->width() - 15);
    QCOMPARE(bar.center().x(), _surface->rect().center().x());
    // QRect::bottom() is the last row inside the rectangle, so a difference of 16 means at most 15
    // free pixels below the notice.
    QVERIFY(_surface->height() - bar.bottom() <= 16);
    QVERIFY(bar.height() >= host->current()->fontMetrics().height());

    // It follows the surface when the window changes size.
    _surface->resize(720, 480);
    // Read straight after the resize with no event loop in between, so the notice has to be moved
    // as part of the resize itself.
    const QRect narrow = host->current()->geometry();
    QVERIFY(_surface->rect().contains(narrow));
    QVERIFY(_surface->height() - narrow.bottom() <= 16);
}

void TestSnackBar::swipeInTheReadingDirectionDismisses_data()
{
    QTest::addColumn<int>("fractionPercent");   // of the notice's width; + is leftwards
    QTest::addColumn<bool>("dismissed");

    // Right to left: reading runs from the right edge to the left edge.
    QTest::newRow("a long swipe to the left dismisses") << 60 << true;
    QTest::newRow("a short swipe to the left springs back") << 15 << false;
    QTest::newRow("a swipe to the right, against the reading direction, does nothing")
        << -60 << false;
}

void TestSnackBar::swipeInTheReadingDirectionDismisses()
{
    QFETCH(int, fractionPercent);
    QFETCH(bool, dismissed);

    auto* host = new SnackBarHost(_surface, *_time);
    host->showMessage(QStringLiteral("اول"));
    host->showMessage(QStringLiteral("دوم"));
    SnackBar* bar = host->current();
    const QRect before = bar->geometry();
    // The sign is turned round because leftwards is negative on screen. For a notice 400 pixels
    // wide, 60 percent gives -240, and -60 percent gives 240, to the right.
    drag(bar, -bar->width() * fractionPercent / 100);

    if (dismissed) {
        // The next one takes its place at once.
        QCOMPARE(shownText(*host), QStringLiteral("دوم"));
    } else {
        QCOMPARE(shownText(*host), QStringLiteral("اول"));
        // The notice must be back in its place as soon as the button is released; nothing waits
        // here for it to return.
        QCOMPARE(bar->geometry(), before);
    }
}

void TestSnackBar::swipedNoticeLeavesTheNextItsFullTime()
{
    auto* host = new SnackBarHost(_surface, *_time);
    host->showMessage(QStringLiteral("اول"));
    host->showMessage(QStringLiteral("دوم"));
    // Leaves the first notice 500 ms of its time, which is the moment checked after the swipe.
    _time->advance(1500);
    QPointer<SnackBar> first = host->current();
    drag(first, -first->width());
    QCOMPARE(shownText(*host), QStringLiteral("دوم"));
    // The first one's timer is gone: 500 ms later the second is still there.
    _time->advance(500);
    QCOMPARE(shownText(*host), QStringLiteral("دوم"));
    // 500 + 1499 = 1999 ms since the second notice appeared, so one more millisecond completes its
    // full time.
    _time->advance(1499);
    QCOMPARE(shownText(*host), QStringLiteral("دوم"));
    _time->advance(1);
    QCOMPARE(shownText(*host), QString());
    // The swiped notice may be deleted later than it disappears, so this runs the event loop until
    // the guarded pointer is null.
    QTRY_VERIFY(first.isNull());
}

void TestSnackBar::screenReadersGetTheText()
{
    auto* host = new SnackBarHost(_surface, *_time);
    host->showMessage(QStringLiteral("2 مورد از قبل موجود روی دیسک شناسایی شد"));
    // Asks Qt for the same interface that a screen reader would use, so the text is checked as it
    // is announced and not as it is drawn.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(host->current());
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("2 مورد از قبل موجود روی دیسک شناسایی شد"));
}

// Not a check: with VELMORA_SCREENSHOT_DIR set, saves a notice over a window as a PNG.
void TestSnackBar::renderForReview()
{
    const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        QSKIP("set VELMORA_SCREENSHOT_DIR to save screenshots");
    QDir().mkpath(dir);
    auto* host = new SnackBarHost(_surface, *_time);
    host->showMessage(QStringLiteral("3 لینک جدید اضافه شد، 2 مورد از قبل موجود بود"));
    QVERIFY(_surface->grab().save(dir + QStringLiteral("/snack-bar.png")));
    // Ends the first notice. Otherwise the next message would wait in the queue and the second
    // picture would still show the old text.
    _time->advance(2000);
    _surface->resize(720, 480);
    host->showMessage(QStringLiteral("لینک معتبری در Clipboard پیدا نشد"));
    QVERIFY(_surface->grab().save(dir + QStringLiteral("/snack-bar-720.png")));
}

QTEST_MAIN(TestSnackBar)
#include "tst_snack_bar.moc"
