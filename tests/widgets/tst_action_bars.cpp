/*
 * Checks the bars, the concurrency control and the import notices against the store of a
 * StoreHarness. The table tests build the widgets, then bring the store into a given state or
 * click a button, and compare texts, enabled states and counters with the columns of the current
 * row. Links point at a local port without a server, so a started queue stays busy but moves no
 * data. The layout tests show a window at wide and narrow widths and measure where the widgets
 * land. The queue file is removed before each run of a test, so no row starts from a list that
 * another one left.
 */
#include "state/store_harness.h"
#include "theme/app_theme.h"
#include "widgets/bottom_action_bar.h"
#include "widgets/concurrency_control.h"
#include "widgets/snack_bar.h"
#include "widgets/status_summary_bar.h"
#include "widgets/top_action_bar.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace store_test;

namespace {

// The store states that prepare() can build. All but Empty and SubtitlesOnly hold the same three
// .mp4 links, and the two limit cases set their limit before those links are imported.
enum class Setup { Empty, Queued, Running, Paused, LimitOne, LimitSix, SubtitlesOnly };

// A port nothing listens on: transfers fail to connect and wait for their retry, so the engine
// keeps running without any traffic.
QString deadLink(const char* path)
{
    return QStringLiteral("http://127.0.0.1:9/") + QString::fromUtf8(path);
}

// Builds a state in steps: temp folder, the case's own change, the three links, then the primary
// action. Running presses that action once and Paused twice, so Paused passes through Running.
// With the limit at 2, the first press starts two files and leaves the third in the queue.
void prepare(StoreHarness& h, Setup setup)
{
    h.useTempFolder();
    switch (setup) {
    case Setup::Empty: break;
    case Setup::SubtitlesOnly: h.import({deadLink("1-TAG/s/a.fa.srt")}); break;
    case Setup::LimitOne: h.store->setMaxConcurrent(1); break;
    case Setup::LimitSix: h.store->setMaxConcurrent(6); break;
    default: break;
    }
    // Queued has no case in the switch because these three links alone produce it.
    if (setup != Setup::Empty && setup != Setup::SubtitlesOnly)
        h.import({deadLink("1-TAG/s/a.mp4"), deadLink("1-TAG/s/b.mp4"), deadLink("1-TAG/s/c.mp4")});
    if (setup == Setup::Running || setup == Setup::Paused)
        h.store->togglePrimaryAction();
    if (setup == Setup::Paused)
        h.store->togglePrimaryAction();
    // The bars exist before this function runs. A last notification lets them read the finished
    // state, also for Empty, which imports nothing.
    h.store->notifyListeners();
}

} // namespace

// Lets a Setup travel in a QVariant, which addColumn and QFETCH need. It has to stand outside the
// namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(Setup)

class TestActionBars : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest calls this once before the first test, so the data folder and the theme are in place
    // before a harness or a widget exists.
    void initTestCase()
    {
        useTestDataFolder(QStringLiteral("tst_action_bars"));
        AppTheme::apply(*qApp);
    }
    // QTest calls init() before each data row too, not just once for a test function.
    void init() { removeQueueFile(); }

    void bars_followTheStore_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<bool>("primaryEnabled");
        QTest::addColumn<bool>("clearEnabled");
        QTest::addColumn<bool>("minusEnabled");
        QTest::addColumn<bool>("plusEnabled");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QStringList>("counters");
        // Builds the expected texts in the order of the bar: downloading, queued, completed.
        // QString::number writes Latin digits, so a change to Persian digits in the bar would fail
        // here.
        auto counters = [](int d, int q, int c) {
            return QStringList{QStringLiteral("در حال دانلود: ") + QString::number(d),
                               QStringLiteral("در صف: ") + QString::number(q),
                               QStringLiteral("تکمیل شده: ") + QString::number(c)};
        };
        // The limit starts at 2, between its ends 1 and 6, so both step buttons work even with an
        // empty list.
        QTest::newRow("empty list: nothing to start or clear")
            << Setup::Empty << QStringLiteral("شروع") << false << false << true << true << QStringLiteral("2") << counters(0, 0, 0);
        QTest::newRow("queued files can start and clear")
            << Setup::Queued << QStringLiteral("شروع") << true << true << true << true << QStringLiteral("2") << counters(0, 3, 0);
        // Three files under a limit of 2: two download and one waits, hence 2, 1, 0.
        QTest::newRow("running: stop, no clearing, limit locked")
            << Setup::Running << QStringLiteral("توقف") << true << false << false << false << QStringLiteral("2") << counters(2, 1, 0);
        // The two files that were downloading are paused now and belong to none of the three
        // counters; only the third, still queued, is counted.
        QTest::newRow("something paused: resume")
            << Setup::Paused << QStringLiteral("ادامه") << true << true << true << true << QStringLiteral("2") << counters(0, 1, 0);
        QTest::newRow("limit 1: no minus")
            << Setup::LimitOne << QStringLiteral("شروع") << true << true << false << true << QStringLiteral("1") << counters(0, 3, 0);
        QTest::newRow("limit 6: no plus")
            << Setup::LimitSix << QStringLiteral("شروع") << true << true << true << false << QStringLiteral("6") << counters(0, 3, 0);
        // The counters are all 0 as in the empty row, yet both buttons are enabled: the button
        // states cannot be derived from the counters.
        QTest::newRow("subtitles only: startable, never counted")
            << Setup::SubtitlesOnly << QStringLiteral("شروع") << true << true << true << true << QStringLiteral("2") << counters(0, 0, 0);
    }
    void bars_followTheStore()
    {
        QFETCH(Setup, setup);
        StoreHarness h;
        QWidget window;
        SnackBarHost snacks(&window, h.time);
        // The bars are built before prepare() changes the store, so the checks below see whether
        // they follow it, not just whether they start right. The window owns them and is declared
        // after the harness, so they are destroyed before the store they refer to.
        auto* top = new TopActionBar(*h.store, snacks, &window);
        auto* summary = new StatusSummaryBar(*h.store, &window);
        auto* bottom = new BottomActionBar(*h.store, &window);
        prepare(h, setup);

        // QTEST compares with the column of that name in the current row.
        QTEST(bottom->primaryButton()->text(), "primary");
        QTEST(bottom->primaryButton()->isEnabled(), "primaryEnabled");
        QTEST(bottom->clearButton()->isEnabled(), "clearEnabled");
        QCOMPARE(bottom->clearButton()->text(), QStringLiteral("پاکسازی لیست"));
        QTEST(top->concurrencyControl()->decreaseButton()->isEnabled(), "minusEnabled");
        QTEST(top->concurrencyControl()->increaseButton()->isEnabled(), "plusEnabled");
        QTEST(top->concurrencyControl()->valueText(), "limit");
        QTEST(summary->itemTexts(), "counters");
        // Stops the engine that the running row leaves on before the harness goes away.
        if (h.store->isRunning())
            h.store->togglePrimaryAction();
    }

    // Wide: the three counters on one line, the first at the right edge, 24 px apart. Narrow:
    // they flow onto further lines, 8 px apart, and the bar grows to hold them.
    void counters_flowOntoFurtherLines_whenNarrow()
    {
        StoreHarness h;
        QWidget window;
        window.setLayoutDirection(Qt::RightToLeft);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        // The stretch takes the spare height, so the bar gets the height it asks for and oneLine
        // below is a usable measure.
        column->addStretch(1);
        auto* summary = new StatusSummaryBar(*h.store, &window);
        column->addWidget(summary);
        // The indices below rely on the labels coming back in child order: downloading, queued,
        // completed.
        const QList<QLabel*> items = summary->findChildren<QLabel*>();
        QCOMPARE(items.size(), 3);

        window.resize(800, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Waits because the layout may settle only after the window is exposed; the plain
        // comparisons after it then read final positions.
        QTRY_COMPARE(items[0]->geometry().top(), items[2]->geometry().top());
        QCOMPARE(items[1]->geometry().top(), items[0]->geometry().top());
        // QRect::right() is the last pixel inside, hence the extra 1: in a bar 800 px wide with a
        // 16 px margin it is 783.
        QCOMPARE(items[0]->geometry().right(), summary->width() - 1 - 16);
        // The free pixels between two neighbours: with one ending at 700 and the next starting at
        // 725, 725 - 700 - 1 gives 24.
        QCOMPARE(items[0]->geometry().left() - items[1]->geometry().right() - 1, 24);
        QCOMPARE(items[1]->geometry().left() - items[2]->geometry().right() - 1, 24);
        const int oneLine = summary->height();

        int widest = 0;
        for (const QLabel* item : items)
            widest = qMax(widest, item->sizeHint().width());
        // Room for the widest counter, 16 px at each side and 10 px to spare. The spare is less
        // than the 24 px gap, so nothing fits beside the widest one.
        window.resize(widest + 32 + 10, 300);
        QTRY_VERIFY(items[1]->geometry().top() > items[0]->geometry().bottom());
        QVERIFY(items[2]->geometry().top() > items[1]->geometry().bottom());
        QCOMPARE(items[1]->geometry().top() - items[0]->geometry().bottom() - 1, 8);
        for (const QLabel* item : items) {
            QCOMPARE(item->geometry().right(), summary->width() - 1 - 16);
            QVERIFY(summary->rect().contains(item->geometry()));
        }
        QVERIFY(summary->height() > oneLine);
        // The bar takes just the height its own calculation gives for this width, neither cut nor
        // padded.
        QCOMPARE(summary->height(), summary->heightForWidth(summary->width()));
    }

    // Walks the limit 2, 3, 2, 1 and stops at the lower end, where the minus button must switch
    // itself off.
    void stepButtons_changeTheLimit()
    {
        StoreHarness h;
        QWidget window;
        ConcurrencyControl control(*h.store);
        QTest::mouseClick(control.increaseButton(), Qt::LeftButton);
        QCOMPARE(h.store->maxConcurrent(), 3);
        QCOMPARE(control.valueText(), QStringLiteral("3"));
        QTest::mouseClick(control.decreaseButton(), Qt::LeftButton);
        QTest::mouseClick(control.decreaseButton(), Qt::LeftButton);
        QCOMPARE(h.store->maxConcurrent(), 1);
        QVERIFY(!control.decreaseButton()->isEnabled());
    }

    void importButton_showsTheOutcome_data()
    {
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<QStringList>("onDisk");
        QTest::addColumn<QString>("notice");
        const QString a = deadLink("1-TAG/s/a.mp4"), b = deadLink("1-TAG/s/b.mp4"), c = deadLink("1-TAG/s/c.mp4");
        const QString as = deadLink("1-TAG/s/a.fa.srt");
        QTest::newRow("nothing usable") << QStringList{QStringLiteral("hello")} << QStringList{}
                                        << QStringLiteral("لینک معتبری در Clipboard پیدا نشد");
        // Three links go in but the notice says 2, because the .srt is left out of the count.
        QTest::newRow("new links; subtitles not counted")
            << QStringList{a, as, b} << QStringList{} << QStringLiteral("2 لینک جدید به لیست اضافه شد");
        QTest::newRow("only files on disk")
            << QStringList{a} << QStringList{QStringLiteral("1-TAG/s/a.mp4")}
            << QStringLiteral("1 مورد از قبل موجود روی دیسک شناسایی شد");
        // Of three links, c is already on disk: 2 are new and 1 was there. The onDisk paths repeat
        // the link's path after the host, relative to the download folder.
        QTest::newRow("both") << QStringList{a, b, c} << QStringList{QStringLiteral("1-TAG/s/c.mp4")}
                              << QStringLiteral("2 لینک جدید اضافه شد، 1 مورد از قبل موجود بود");
    }
    void importButton_showsTheOutcome()
    {
        QFETCH(QStringList, links);
        QFETCH(QStringList, onDisk);
        StoreHarness h;
        h.useTempFolder();
        // The files must exist before the click, since the import is what detects them.
        for (const QString& file : onDisk)
            writeBytes(h.path(file), "x");
        h.clipboard.text = tl(links).join(u'\n');
        QWidget window;
        window.resize(900, 600);
        SnackBarHost snacks(&window, h.time);
        auto* top = new TopActionBar(*h.store, snacks, &window);
        window.show();
        QTest::mouseClick(top->importButton(), Qt::LeftButton);
        // current() is null until a notice is up, so this wait also guards the call to message()
        // below.
        QTRY_VERIFY(snacks.current());
        QTEST(snacks.current()->message(), "notice");
    }

    void topBar_wrapsWithoutClipping_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("oneLine");
        QTest::newRow("wide window: one line") << 1100 << true;
        QTest::newRow("narrow window: further lines") << 380 << false;
        QTest::newRow("narrower than the folder's label: further lines") << 260 << false;
    }
    void topBar_wrapsWithoutClipping()
    {
        QFETCH(int, width);
        QFETCH(bool, oneLine);
        StoreHarness h;
        // The picker's prepared answer is what pickDownloadPath() gets, so it must be set before
        // that call.
        h.picker.answer = h.root() + QStringLiteral("/a/rather/long/download/folder/that/never/fits/on/a/narrow/window");
        QWidget window;
        window.setLayoutDirection(Qt::RightToLeft);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        SnackBarHost snacks(&window, h.time);
        auto* top = new TopActionBar(*h.store, snacks, &window);
        column->addWidget(top);
        column->addStretch(1);
        h.store->pickDownloadPath();
        window.resize(width, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();

        const QList<QWidget*> controls{top->importButton(), top->folderButton(), top->concurrencyControl()};
        QSet<int> lines;
        for (QWidget* control : controls) {
            // Mapped to window coordinates, which top->geometry() uses too, as the bar is a direct
            // child of the window.
            const QRect area(control->mapTo(&window, QPoint(0, 0)), control->size());
            QVERIFY2(window.rect().contains(area), qPrintable(control->accessibleName()));
            QVERIFY2(top->geometry().contains(area), qPrintable(control->accessibleName()));
            // Together with the checks above, this means the size hint itself must fit the window,
            // at 260 px too: a long path must not widen the folder button's hint beyond it.
            QVERIFY2(control->width() >= control->sizeHint().width(), qPrintable(control->accessibleName()));
            QVERIFY(control->height() >= control->sizeHint().height());
            // Controls of different heights on one line share their vertical centre, so the number
            // of distinct centres tells one line from several.
            lines.insert(area.center().y());
        }
        // Lines do not overlap: a control below another starts under it.
        QCOMPARE(lines.size() == 1, oneLine);
        if (!oneLine) {
            QVERIFY(top->folderButton()->mapTo(&window, QPoint(0, 0)).y()
                    >= top->importButton()->mapTo(&window, QPoint(0, top->importButton()->height())).y());
        }
    }

    void folderButton_readsTheChosenPath()
    {
        StoreHarness h;
        QWidget window;
        SnackBarHost snacks(&window, h.time);
        TopActionBar top(*h.store, snacks);
        h.picker.answer = h.root();
        QTest::mouseClick(top.folderButton(), Qt::LeftButton);
        // The label must hold the whole path. The button is checked for its prefix alone, so it
        // may shorten the path.
        QCOMPARE(top.folderLabel(), QStringLiteral("مسیر دانلود: ") + h.root());
        QVERIFY(top.folderButton()->text().contains(QStringLiteral("مسیر دانلود: ")));
    }
};

QTEST_MAIN(TestActionBars)
#include "tst_action_bars.moc"
