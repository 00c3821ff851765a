/*
 * Drives the home screen as a user would see it, over a store from a test harness and a clock
 * moved by hand. The screen receives a function that returns the store, not the store itself, so
 * the tests can tell when it is first asked for. Each test creates the harness before the screen,
 * so the store outlives it, and waits for the window to be exposed before looking at widgets or
 * clicking. The screen hears of expired links through callbacks set on the store, which the tests
 * call directly. A last, optional test saves pictures of the screen.
 */
#include "screens/home_screen.h"
#include "state/store_harness.h"
#include "theme/app_theme.h"
#include "widgets/bottom_action_bar.h"
#include "widgets/download_tree_view.h"
#include "widgets/expired_links_dialog.h"
#include "widgets/snack_bar.h"
#include "widgets/status_summary_bar.h"
#include "widgets/top_action_bar.h"

#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace store_test;

class TestHomeScreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once before all tests, so the data folder and the theme are set before any store or
        // screen exists.
        useTestDataFolder(QStringLiteral("tst_home_screen"));
        AppTheme::apply(*qApp);
    }
    // Runs before every test function, so that no queue saved by an earlier test is loaded into
    // the next one.
    void init() { removeQueueFile(); }

    void firstShow_asksForTheStoreOnce_andShowsEmptyListWithBars()
    {
        StoreHarness h;
        int asked = 0;
        // Counts the requests: constructing the screen must make none, and showing it exactly one.
        HomeScreen screen([&]() -> DownloadStore& { ++asked; return *h.store; }, h.time);
        QCOMPARE(asked, 0);
        screen.resize(900, 640);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        // Building again by hand and a second show must both reuse the store already fetched.
        screen.ensureBuilt();
        screen.hide();
        screen.show();
        QCOMPARE(asked, 1);
        QVERIFY(screen.treeView()->showsEmptyState());
        QVERIFY(screen.topActionBar()->isVisible());
        QVERIFY(screen.statusSummaryBar()->isVisible());
        QVERIFY(screen.bottomActionBar()->isVisible());
    }

    void titleTap_browserFails_showsNoticeForFourSeconds()
    {
        StoreHarness h;
        HomeScreen screen([&]() -> DownloadStore& { return *h.store; }, h.time);
        QList<QUrl> opened;
        // Returning false plays a browser that could not be opened. The address is only recorded,
        // so the test starts no program.
        screen.setUrlOpener([&](const QUrl& url) { opened.append(url); return false; });
        screen.resize(900, 640);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QTest::mouseClick(screen.titleButton(), Qt::LeftButton);
        QTRY_VERIFY(screen.snackBarHost()->current());
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://coursesite.example/"))});
        QCOMPARE(screen.snackBarHost()->current()->message(), QStringLiteral("امکان باز کردن مرورگر وجود نداشت"));
        // 3,900 ms leaves the notice up, and 200 more make 4,100, past its four seconds. The
        // removal is awaited with QTRY because it may need a turn of the event loop.
        h.time.advance(3900);
        QVERIFY(screen.snackBarHost()->current());
        h.time.advance(200);
        QTRY_VERIFY(!screen.snackBarHost()->current());
    }

    // The header's title: the logo 26 px high at the start edge (the right), 10 px, then the name
    // in 20 px bold; the whole area is one button.
    void header_logoGapAndNameFollowTheTheme()
    {
        StoreHarness h;
        HomeScreen screen([&]() -> DownloadStore& { return *h.store; }, h.time);
        screen.resize(900, 640);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QPushButton* title = screen.titleButton();
        auto* logo = title->findChild<QLabel*>(QStringLiteral("headerLogo"));
        auto* name = title->findChild<QLabel*>(QStringLiteral("headerName"));
        QVERIFY(logo && name);
        QCOMPARE(name->text(), QStringLiteral("ولمورا"));
        QCOMPARE(title->accessibleName(), QStringLiteral("ولمورا"));
        QCOMPARE(logo->height(), 26);
        QVERIFY(!logo->pixmap().isNull());
        // QFontInfo tells the size of the font really used, where QFont would only repeat what was
        // asked for.
        QCOMPARE(QFontInfo(name->font()).pixelSize(), 20);
        // QRect::right() is the last pixel inside, hence the extra 1: a name ending at pixel 49
        // and a logo starting at 60 leave 60 - 49 - 1 = 10 pixels between them.
        QCOMPARE(name->font().weight(), QFont::Bold);
        // Right to left: the logo first, at the right; the name 10 px to its left.
        QCOMPARE(logo->geometry().left() - name->geometry().right() - 1, 10);
        // The right edge is converted to the screen's coordinates; in a window 900 wide it must
        // lie beyond 860.
        const QPoint titleRight = title->mapTo(&screen, QPoint(title->width(), 0));
        QVERIFY(titleRight.x() > screen.width() - 40);
        QVERIFY(title->rect().contains(logo->geometry()));
        QVERIFY(title->rect().contains(name->geometry()));
        // The name is not cut: its whole text fits.
        QVERIFY(name->width() >= name->sizeHint().width());
    }

    void expiredLinks_showTheNotice_onlyWhileTheScreenExists()
    {
        StoreHarness h;
        // Created on the heap so that it can be destroyed in the middle of the test while the
        // store lives on.
        auto* screen = new HomeScreen([&]() -> DownloadStore& { return *h.store; }, h.time);
        screen->resize(900, 640);
        screen->show();
        QVERIFY(QTest::qWaitForWindowExposed(screen));
        QVERIFY(h.store->onLinksExpired);
        h.store->onLinksExpired(QStringLiteral("React Basics"));
        ExpiredLinksDialog* dialog = nullptr;
        // The assignment sits inside the condition, so each retry searches again and the pointer
        // is set once the dialog is there.
        QTRY_VERIFY((dialog = screen->findChild<ExpiredLinksDialog*>()) != nullptr);
        QCOMPARE(dialog->courseName(), QStringLiteral("React Basics"));
        QCOMPARE(dialog->subject(), ExpiredLinksDialog::Subject::course);
        dialog->done(0);
        // A file outside any course: the notice names the file.
        QVERIFY(h.store->onFileLinkExpired);
        h.store->onFileLinkExpired(QStringLiteral("report.pdf"));
        // The first dialog may still be among the children after done(), so finding any dialog is
        // not enough; its subject tells the second from the first.
        QTRY_VERIFY((dialog = screen->findChild<ExpiredLinksDialog*>()) != nullptr
                    && dialog->subject() == ExpiredLinksDialog::Subject::file);
        QCOMPARE(dialog->courseName(), QStringLiteral("report.pdf"));
        delete screen;
        // Deletions put off with deleteLater() are carried out here, so no dialog waiting for its
        // end is still counted below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // With the screen gone, the store's callback must still be harmless to call and must open
        // nothing.
        h.store->onLinksExpired(QStringLiteral("Gone"));
        QCoreApplication::processEvents();
        // With no screen left to search, the whole application's widgets are checked, parentless
        // windows included.
        for (QWidget* w : QApplication::allWidgets())
            QVERIFY(!qobject_cast<ExpiredLinksDialog*>(w));
    }

    // Saves the screen with a course in every state, the empty list and a narrow window.
    void renderForReview()
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        // An ordinary run stops here and is reported as skipped; pictures are written only when
        // the variable names a folder.
        if (dir.isEmpty())
            QSKIP("set VELMORA_SCREENSHOT_DIR to save screenshots");
        QDir().mkpath(dir);
        StoreHarness h;
        h.useTempFolder();
        HomeScreen screen([&]() -> DownloadStore& { return *h.store; }, h.time);
        screen.resize(1100, 720);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        // Taken before anything is imported, which is what makes this the picture of the empty
        // list.
        QVERIFY(screen.grab().save(dir + QStringLiteral("/home-empty.png")));

        const QString base = QStringLiteral("http://127.0.0.1:9/1-TAG/");
        QStringList links;
        for (const char* f : {"01-intro/01-welcome.mp4", "01-intro/01-welcome.fa.srt", "01-intro/01-welcome.en.vtt",
                              "01-intro/02-setup.mp4", "01-intro/02-setup.fa.srt", "01-intro/slides.pdf",
                              "02-hooks/03-state.mp4", "02-hooks/04-effects.mp4", "02-hooks/05-context.mp4",
                              "02-hooks/source.zip"})
            links.append(base + QString::fromUtf8(f));
        h.import(links);
        h.import({QStringLiteral("http://127.0.0.1:9/2-TAG/lesson-1.mp4")});
        // Writes the fields of a node directly, so no transfer has to run to reach a state. A
        // failed QVERIFY leaves only this lambda, not the test.
        auto set = [&](const char* path, S status, double progress, qint64 speed, qint64 total) {
            DownloadNode* n = findNode(*h.store, t(QStringLiteral("1-TAG/")) + QString::fromUtf8(path));
            QVERIFY(n);
            n->status = status;
            n->progress = progress;
            n->speed = speed;
            n->totalBytes = total;
        };
        set("01-intro/01-welcome.mp4", S::completed, 1, 0, 100);
        set("01-intro/01-welcome.fa.srt", S::completed, 1, 0, 10);
        set("01-intro/01-welcome.en.vtt", S::error, 0, 0, 0);
        set("01-intro/02-setup.mp4", S::downloading, 0.424, 1572864, 1000);
        set("01-intro/02-setup.fa.srt", S::downloading, 0.5, 0, 10);
        set("01-intro/slides.pdf", S::existing, 1, 0, 10);
        set("02-hooks/03-state.mp4", S::paused, 0.125, 0, 100);
        set("02-hooks/04-effects.mp4", S::error, 0, 0, 0);
        set("02-hooks/05-context.mp4", S::downloading, 0.3, 524288, 0);
        // The direct writes above tell nobody, so the screen has to be notified once they are all
        // done.
        h.store->notifyListeners();
        // Lets the event loop run for a moment, so that the refresh and layout are finished before
        // the picture is taken.
        QTest::qWait(50);
        QVERIFY(screen.grab().save(dir + QStringLiteral("/home-course.png")));
        screen.resize(720, 720);
        QTest::qWait(50);
        QVERIFY(screen.grab().save(dir + QStringLiteral("/home-720.png")));
    }
};

// Widgets need a full QApplication, which this macro creates before the tests run.
QTEST_MAIN(TestHomeScreen)
#include "tst_home_screen.moc"
