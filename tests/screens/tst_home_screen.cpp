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
#include <QPushButton>
#include <QTest>

using namespace store_test;

class TestHomeScreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        useTestDataFolder(QStringLiteral("tst_home_screen"));
        AppTheme::apply(*qApp);
    }
    void init() { removeQueueFile(); }

    void firstShow_asksForTheStoreOnce_andShowsEmptyListWithBars()
    {
        StoreHarness h;
        int asked = 0;
        HomeScreen screen([&]() -> DownloadStore& { ++asked; return *h.store; }, h.time);
        QCOMPARE(asked, 0);
        screen.resize(900, 640);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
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
        screen.setUrlOpener([&](const QUrl& url) { opened.append(url); return false; });
        screen.resize(900, 640);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QTest::mouseClick(screen.titleButton(), Qt::LeftButton);
        QTRY_VERIFY(screen.snackBarHost()->current());
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://coursesite.example/"))});
        QCOMPARE(screen.snackBarHost()->current()->message(), QStringLiteral("امکان باز کردن مرورگر وجود نداشت"));
        h.time.advance(3900);
        QVERIFY(screen.snackBarHost()->current());
        h.time.advance(200);
        QTRY_VERIFY(!screen.snackBarHost()->current());
    }

    void expiredLinks_showTheNotice_onlyWhileTheScreenExists()
    {
        StoreHarness h;
        auto* screen = new HomeScreen([&]() -> DownloadStore& { return *h.store; }, h.time);
        screen->resize(900, 640);
        screen->show();
        QVERIFY(QTest::qWaitForWindowExposed(screen));
        QVERIFY(h.store->onLinksExpired);
        h.store->onLinksExpired(QStringLiteral("React Basics"));
        ExpiredLinksDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = screen->findChild<ExpiredLinksDialog*>()) != nullptr);
        QCOMPARE(dialog->courseName(), QStringLiteral("React Basics"));
        delete screen;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        h.store->onLinksExpired(QStringLiteral("Gone"));
        QCoreApplication::processEvents();
        for (QWidget* w : QApplication::allWidgets())
            QVERIFY(!qobject_cast<ExpiredLinksDialog*>(w));
    }
};

QTEST_MAIN(TestHomeScreen)
#include "tst_home_screen.moc"
