// What the window shows of failures and paths: a failed row's reason and retry hint, a folder
// whose files all failed, the failed counter, the row menu's per-file actions (reaching the
// engine, and visible to assistive tools), and paths with Persian and Latin folder names laid
// out by the real widgets: left to right as a whole, each folder name in its own direction, cut
// only when they do not fit.

#undef QT_NO_CAST_FROM_ASCII

#include "state/store_harness.h"
#include "support/fault_http_server.h"
#include "theme/app_theme.h"
#include "utils/formatters.h"
#include "widgets/download_tree_view.h"
#include "widgets/popup_accessibility.h"
#include "widgets/snack_bar.h"
#include "widgets/status_summary_bar.h"
#include "widgets/top_action_bar.h"
#include "widgets/tree_row.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QGlyphRun>
#include <QTextLayout>

using namespace store_test;

namespace {

// One path segment as laid out on screen: its horizontal extent and its reading direction.
struct Placed
{
    // The segment without the isolate characters around it.
    QString text;
    qreal left = 0;
    qreal right = 0;
    // Stays false for a segment with fewer than two letters, such as "2024".
    bool rightToLeft = false;
};

// Lays `text` out in one line as a right-to-left widget does with `font`.
std::unique_ptr<QTextLayout> layOut(const QString& text, const QFont& font)
{
    auto layout = std::make_unique<QTextLayout>(text, font);
    QTextOption option;
    option.setTextDirection(Qt::RightToLeft);
    // Together with the very large width below, this keeps the text on one line. The x positions
    // then matter only in relation to each other.
    option.setWrapMode(QTextOption::NoWrap);
    layout->setTextOption(option);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    line.setLineWidth(100000);
    layout->endLayout();
    return layout;
}

// Where the glyphs of character `i` went: their horizontal extent; none for characters that
// draw nothing (spaces, isolates).
std::optional<std::pair<qreal, qreal>> spanOf(const QTextLayout& layout, int i)
{
    // Still empty at the end when no glyph was found, which callers must test before using it.
    std::optional<std::pair<qreal, qreal>> span;
    for (const QGlyphRun& run : layout.glyphRuns(i, 1)) {
        for (const QPointF& at : run.positions()) {
            const qreal x = at.x();
            // The positions are the glyphs' origins, so their widths are not included: one glyph
            // at 10 gives {10, 10}, and a second at 14 makes it {10, 14}.
            span = span ? std::pair{std::min(span->first, x), std::max(span->second, x)} : std::pair{x, x};
        }
    }
    return span;
}

// Lays `shown` out and finds where each segment of the path in it went. The segments are the
// isolated runs that Formatters::displayPath made.
QList<Placed> placeSegments(const QString& shown, const QFont& font)
{
    const auto layout = layOut(shown, font);
    QList<Placed> placed;
    // U+2066 opens the isolate around the whole path. Starting there skips the text in front of
    // the path, such as a button's label.
    const qsizetype pathStart = shown.indexOf(QChar(0x2066));
    qsizetype at = pathStart;
    // Each segment stands between U+2068 and U+2069. The search goes on behind the last position,
    // so a segment is not found twice.
    while ((at = shown.indexOf(QChar(0x2068), at + 1)) >= 0) {
        const qsizetype end = shown.indexOf(QChar(0x2069), at);
        Placed p;
        // Takes what lies between the two marks: with `at` 5 and `end` 9 it is the three
        // characters 6 to 8.
        p.text = shown.mid(at + 1, end - at - 1);
        // The limits start the wrong way round, so the first glyph found sets both of them.
        p.left = 1e9;
        p.right = -1e9;
        std::optional<qreal> firstLetter;
        std::optional<qreal> lastLetter;
        for (qsizetype i = at + 1; i < end; ++i) {
            const auto span = spanOf(*layout, int(i));
            if (!span)
                continue;
            p.left = std::min(p.left, span->first);
            p.right = std::max(p.right, span->second);
            // Only letters tell the direction, because digits run left to right inside Persian
            // text as well. The first letter is kept, while the last is overwritten until the loop
            // ends.
            if (shown.at(i).isLetter()) {
                if (!firstLetter)
                    firstLetter = span->first;
                lastLetter = span->first;
            }
        }
        // Which way its letters run: the first to the right of the last reads right to left.
        p.rightToLeft = firstLetter && lastLetter && *firstLetter > *lastLetter;
        placed.append(p);
        // Goes on from the closing mark, so the next segment is looked for after this one.
        at = end;
    }
    return placed;
}

// The first letter decides, as it does for a first-strong isolate: "دوره ۱۲ - React" counts as
// Persian despite its Latin word. A segment without letters, such as "2024", gives false.
bool isPersian(const QString& segment)
{
    for (const QChar c : segment) {
        if (c.isLetter())
            return c.direction() == QChar::DirAL || c.direction() == QChar::DirR;
    }
    return false;
}

// Checks that the path `path` reads left to right in `shown`, segment after segment, each
// segment whole and in its own direction.
void checkReadsLeftToRight(const QString& shown, const QString& path, const QFont& font)
{
    // The leading slash would otherwise give an empty first segment, which has no counterpart
    // among the placed ones.
    const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
    const QList<Placed> placed = placeSegments(shown, font);
    // Also guards the indexing below. A failed check here leaves only this helper: the test is
    // marked as failed, but its caller goes on.
    QCOMPARE(placed.size(), segments.size());
    for (int i = 0; i < placed.size(); ++i) {
        QCOMPARE(placed[i].text, segments[i]);
        // A segment must end before the next one starts; half a pixel is allowed for rounding.
        if (i > 0)
            QVERIFY2(placed[i - 1].right <= placed[i].left + 0.5,
                     qPrintable(QStringLiteral("«%1» is not left of «%2»").arg(segments[i - 1], segments[i])));
        const bool persian = isPersian(segments[i]);
        // With a single character there is no first and last letter to compare.
        if (segments[i].size() > 1)
            QVERIFY2(placed[i].rightToLeft == persian, qPrintable(segments[i]));
    }
}

// The mixes that matter: Persian names at the end, Persian between Latin ones with digits and a
// Latin word inside, Latin only, and a folder of digits between Persian names.
const QStringList kPaths = {
    QStringLiteral("/home/user/دانلودها/دوره‌های من"),
    QStringLiteral("/media/دیسک دوم/Courses/دوره ۱۲ - React/Lesson 2"),
    QStringLiteral("/home/user/dl2"),
    QStringLiteral("/srv/آموزش/2024/فصل 3"),
};

// A store filled from links with a shown list on it, plus helpers that open a row's context menu
// and read it.
struct ListHarness : StoreHarness
{
    explicit ListHarness(const QStringList& links)
    {
        // The folder is set before the import, and the view is built after it, so the view starts
        // with its rows. The constructor does not wait for the window; tests that need it on
        // screen wait themselves.
        useTempFolder();
        import(links);
        view = std::make_unique<DownloadTreeView>(*store);
        view->resize(700, 500);
        view->show();
    }

    int rowOf(const QString& name) const
    {
        for (int i = 0; i < view->model()->rowCount(); ++i) {
            if (view->model()->row(i).node->name == t(name))
                return i;
        }
        // Reached when no row shows the name, for instance because its folder is closed.
        return -1;
    }

    // Opens the menu as a right click on the middle of the row would. sendEvent returns after the
    // event was handled, so the view can be asked for its menu at once. The row must lie in the
    // visible part of the list.
    QMenu* menuOn(int row)
    {
        QListView* list = view->listView();
        const QModelIndex index = view->model()->index(row);
        const QPoint at = list->visualRect(index).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &event);
        return view->contextMenu();
    }

    static QStringList labels(QMenu* menu)
    {
        QStringList out;
        for (QAction* a : menu->actions()) {
            // The text after a tab in an action's label is its shortcut column, so it is cut off
            // before labels are compared.
            if (!a->isSeparator())
                out.append(a->text().section(u'\t', 0, 0));
        }
        return out;
    }

    // Returns null when no action has the label, so a caller that triggers the result directly
    // relies on the action being there.
    static QAction* action(QMenu* menu, const QString& label)
    {
        for (QAction* a : menu->actions()) {
            if (a->text().section(u'\t', 0, 0) == label)
                return a;
        }
        return nullptr;
    }

    // As a member of the derived class it is destroyed before the harness's own part, and so
    // before the store it was given.
    std::unique_ptr<DownloadTreeView> view;
};

} // namespace

class TestFailureDisplay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Installed before a menu opens; the row menu test looks for its menu among the
        // application's accessible children.
        PopupAccessibility::install();
        useTestDataFolder(QStringLiteral("tst_failure_display"));
        AppTheme::apply(*qApp);
    }
    void init() { removeQueueFile(); }

    void failedRow_saysWhyAndWhenTheRetryComes_data()
    {
        // The enum travels through the table as an int and is cast back in the test.
        QTest::addColumn<int>("reason");
        // Milliseconds from now until the retry; -1 stands for no retry.
        QTest::addColumn<qint64>("retryIn");
        QTest::addColumn<QString>("text");
        QTest::newRow("does a refused connection with a retry pending say both?")
            << int(FailureReason::unreachable) << qint64(10'000)
            << QStringLiteral("سرور در دسترس نیست · تلاش دوباره تا 10 ثانیه‌ی دیگر");
        QTest::newRow("does a 404 say only why?") << int(FailureReason::notFound) << qint64(-1)
                                                  << QStringLiteral("فایل روی سرور پیدا نشد");
        QTest::newRow("does a full disk say so?") << int(FailureReason::diskFull) << qint64(-1)
                                                  << QStringLiteral("فضای دیسک پر است");
        QTest::newRow("does a failure from before the start still read خطا?") << int(FailureReason::none) << qint64(-1)
                                                                             << QStringLiteral("خطا");
        // Plain division of 400 by 1000 would give 0 seconds, so the remaining time has to be
        // rounded up.
        QTest::newRow("does a retry half a second away round up to 1 s?")
            << int(FailureReason::connectionLost) << qint64(400)
            << QStringLiteral("اتصال قطع شد · تلاش دوباره تا 1 ثانیه‌ی دیگر");
    }

    void failedRow_saysWhyAndWhenTheRetryComes()
    {
        QFETCH(int, reason);
        QFETCH(qint64, retryIn);
        QFETCH(QString, text);
        DownloadNode node(QStringLiteral("1"), QStringLiteral("a.mp4"), NodeType::video);
        node.status = DownloadStatus::error;
        node.failure = FailureReason(reason);
        // A fixed time, so the remaining seconds do not depend on how fast the test runs.
        const qint64 now = 50'000;
        // The node stores a point in time, not a duration: 50'000 + 10'000 gives 60'000, which is
        // ten seconds from `now`. Zero means that no retry is planned.
        node.retryAt = retryIn >= 0 ? now + retryIn : 0;
        QCOMPARE(FileRow::statusText(node, FileRow::retryIn(node, now, true)), text);
        // Without a run, no retry comes.
        QVERIFY(!FileRow::retryIn(node, now, false));
    }

    void percent_readsTheSameInEveryRow()
    {
        // A folder with a single file shows the same percentage as that file, so one loop can
        // check both texts.
        DownloadNode folder(QStringLiteral("f"), QStringLiteral("s"), NodeType::folder);
        DownloadNode* file = folder.appendChild(std::make_unique<DownloadNode>(QStringLiteral("1"), QStringLiteral("a.mp4"),
                                                                                NodeType::video));
        file->status = DownloadStatus::paused;
        file->progress = 0.56;
        // Without a size the paused row would show bytes instead of a percentage, as the next test
        // shows.
        file->totalBytes = 100;
        const QFont font = AppTheme::dark().font(11);
        // The sign follows the number on screen, as in the folder rows: "56%", never "%56".
        for (const QString& shown : {FileRow::statusText(*file), FolderRow::markText(folder)}) {
            const auto layout = layOut(shown, font);
            // Asks where the characters were drawn, since their order in the string says nothing
            // about their order on screen in right-to-left text.
            const auto five = spanOf(*layout, int(shown.indexOf(u'5')));
            const auto sign = spanOf(*layout, int(shown.indexOf(u'%')));
            QVERIFY(five && sign);
            QVERIFY2(five->first < sign->first, qPrintable(shown));
        }
    }

    void pausedRowAfterRestart_showsTheBytesOnDiskUntilTheSizeIsKnown()
    {
        DownloadNode node(QStringLiteral("1"), QStringLiteral("a.mp4"), NodeType::video);
        node.status = DownloadStatus::paused;
        // 5 MiB on disk, with totalBytes left unset: there is nothing to take a percentage of, so
        // the bytes are shown.
        node.receivedBytes = 5 * 1024 * 1024;
        // The isolate marks around the value keep number and unit in left-to-right order within
        // the Persian text.
        QCOMPARE(FileRow::statusText(node), QStringLiteral("متوقف شده  \u20665.0 MB\u2069"));
        node.totalBytes = 10 * 1024 * 1024;
        // 5 of 10 MiB. The progress is set by hand here; the test does not rely on its being
        // worked out from the bytes.
        node.progress = 0.5;
        QCOMPARE(FileRow::statusText(node), QStringLiteral("متوقف شده  \u206650%\u2069"));
    }

    void folderWhoseFilesAllFailed_showsAFailureMark_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QString>("mark");
        using S = DownloadStatus;
        QTest::newRow("are all failed: a failure mark?") << QList<int>{int(S::error), int(S::error)} << "ناموفق";
        // Not every file failed, but none is left to run, so the mark is the same as for a folder
        // of failures.
        QTest::newRow("failed and finished: nothing else will happen") << QList<int>{int(S::error), int(S::completed)}
                                                                      << "ناموفق";
        // The queued file can still run, so the folder is not given up; nothing has arrived yet,
        // hence 0%.
        QTest::newRow("one failed, one waiting: still a percentage") << QList<int>{int(S::error), int(S::queued)}
                                                                    << "0%";
    }

    void folderWhoseFilesAllFailed_showsAFailureMark()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QString, mark);
        DownloadNode folder(QStringLiteral("f"), QStringLiteral("s"), NodeType::folder);
        int id = 0;
        for (int status : statuses) {
            const int n = id++;
            // The folder owns the file, and the plain pointer is used only to set its status. The
            // files differ in nothing else that the mark could depend on.
            DownloadNode* file = folder.appendChild(std::make_unique<DownloadNode>(
                QString::number(n), QStringLiteral("f%1.zip").arg(n + 1), NodeType::other));
            file->status = DownloadStatus(status);
        }
        QCOMPARE(FolderRow::markText(folder), mark);
    }

    void failedCounter_showsOnlyAboveZero()
    {
        StoreHarness h;
        QWidget window;
        auto* summary = new StatusSummaryBar(*h.store, &window);
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/b.mp4"),
                  QStringLiteral("http://h.a.b/1-TAG/c.mp4")});
        // Three counters while nothing has failed; the fourth is absent instead of showing 0.
        QCOMPARE(summary->itemTexts().size(), 3);
        const QList<DownloadNode*> files = h.store->allFiles();
        files[0]->status = DownloadStatus::error;
        files[1]->status = DownloadStatus::error;
        h.store->notifyListeners();
        // Two of the three files were set to failed, which leaves one in the queue. The failed
        // counter comes last.
        QCOMPARE(summary->itemTexts(), (QStringList{QStringLiteral("در حال دانلود: 0"), QStringLiteral("در صف: 1"),
                                                    QStringLiteral("تکمیل شده: 0"), QStringLiteral("ناموفق: 2")}));
    }

    void rowMenu_offersWhatMakesSense_andReachesTheEngine()
    {
        // Declared before the harness, so the server outlives the store that downloads from it.
        FaultHttpServer server;
        Route missing;
        missing.size = 1000;
        // The first request for a path gets the 404 and a later one is served, so a retry can
        // succeed.
        missing.failFirstN = 1;
        missing.failStatus = 404;
        server.setRoute(t("/1-TAG/s/a.zip"), missing);
        server.setRoute(t("/1-TAG/s/b.zip"), missing);
        ListHarness h({server.urlString(t("/1-TAG/s/a.zip")), server.urlString(t("/1-TAG/s/b.zip"))});
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        h.store->togglePrimaryAction();
        // Both conditions are needed: before the run gets going or while it still works, the
        // number of failures is not final.
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning() && h.store->countFailed() == 2, 20'000);
        h.store->notifyListeners();

        // A failed file: retry now.
        QMenu* menu = h.menuOn(h.rowOf("a.zip"));
        // The checks below read the menu, so a missing one must end the test here.
        QVERIFY(menu);
        QVERIFY(ListHarness::labels(menu).contains(DownloadTreeView::retryLabel()));
        QVERIFY(!ListHarness::labels(menu).contains(DownloadTreeView::pauseLabel()));
        // The open menu is among the application's accessible objects, under its name.
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QAccessibleInterface* app = QAccessible::queryAccessibleInterface(qApp);
        bool found = false;
        for (int i = 0; i < app->childCount(); ++i) {
            QAccessibleInterface* child = app->child(i);
            if (child && child->object() == menu) {
                found = true;
                QCOMPARE(child->role(), QAccessible::PopupMenu);
                // Looking up a child by index and an index by child must agree, because assistive
                // tools may go either way.
                QCOMPARE(app->indexOfChild(child), i);
                QVERIFY(child->childCount() > 0);
            }
        }
        QVERIFY(found);
        ListHarness::action(menu, DownloadTreeView::retryLabel())->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        // Only the chosen file was retried: a.zip is served on its second request, while b.zip
        // keeps its failure. The files stand in the order of the links.
        QCOMPARE(h.store->allFiles()[0]->status, DownloadStatus::completed);
        QCOMPARE(h.store->allFiles()[1]->status, DownloadStatus::error);

        // The folder: retry the failed ones.
        h.store->notifyListeners();
        // A new menu is opened for the folder row; the one from the file row is not used again.
        menu = h.menuOn(h.rowOf("s"));
        QVERIFY(menu);
        QAction* retryFailed = ListHarness::action(menu, DownloadTreeView::retryFailedLabel());
        QVERIFY(retryFailed);
        retryFailed->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        QCOMPARE(h.store->countFailed(), 0);
        // One failed and one successful request for each file. The folder's retry therefore left
        // out a.zip, which was already complete.
        QCOMPARE(server.requestsFor(t("/1-TAG/s/a.zip")).size(), 2);
        QCOMPARE(server.requestsFor(t("/1-TAG/s/b.zip")).size(), 2);
    }

    void rowMenu_pauseAndResumeOneFile()
    {
        FaultHttpServer server;
        Route slow;
        // 64 MiB at 4096 bytes per tick takes 16384 ticks, so the download is still going when the
        // test pauses it.
        slow.size = 64 * 1024 * 1024;
        slow.bytesPerTick = 4096;
        server.setRoute(t("/1-TAG/a.zip"), slow);
        ListHarness h({server.urlString(t("/1-TAG/a.zip"))});
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        h.store->togglePrimaryAction();
        DownloadNode* a = h.store->allFiles()[0];
        // Pausing before the first byte would leave nothing to continue from, and the check for a
        // range below would lose its point.
        QTRY_VERIFY_WITH_TIMEOUT(a->receivedBytes > 0, 20'000);
        h.store->notifyListeners();
        QMenu* menu = h.menuOn(h.rowOf("a.zip"));
        QVERIFY(menu);
        ListHarness::action(menu, DownloadTreeView::pauseLabel())->trigger();
        QTRY_COMPARE(a->status, DownloadStatus::paused);
        h.store->notifyListeners();
        menu = h.menuOn(h.rowOf("a.zip"));
        QVERIFY(menu);
        QVERIFY(!ListHarness::labels(menu).contains(DownloadTreeView::pauseLabel()));
        ListHarness::action(menu, DownloadTreeView::resumeLabel())->trigger();
        QTRY_COMPARE(server.requestsFor(t("/1-TAG/a.zip")).size(), 2);
        // A range in the second request shows that the download goes on from the bytes on disk
        // instead of starting over.
        QVERIFY(!server.requestsFor(t("/1-TAG/a.zip")).last().header("range").isEmpty());
        // Stops the run, and the next line waits for it to end, so no transfer is left when the
        // harness and the server are destroyed.
        h.store->togglePrimaryAction();
        QTRY_VERIFY(!h.store->isRunning());
    }

    void paths_readLeftToRight_inTheHeaderTooltipsAndNotices_data()
    {
        QTest::addColumn<QString>("path");
        for (const QString& path : kPaths)
            QTest::newRow(qPrintable(QStringLiteral("does «%1» read left to right?").arg(path))) << path;
    }

    void paths_readLeftToRight_inTheHeaderTooltipsAndNotices()
    {
        QFETCH(QString, path);
        StoreHarness h;
        QTemporaryDir base;
        // The path is hung below the temporary folder, so "/home/user/dl2" is created inside it
        // and not in the real home folder.
        const QString root = base.path() + path;
        QVERIFY(QDir().mkpath(root));
        QWidget window;
        // The path has to keep its order inside right-to-left surroundings, where a plain one
        // could have its parts swapped.
        window.setLayoutDirection(Qt::RightToLeft);
        window.resize(1600, 300);
        SnackBarHost snacks(&window, h.time);
        auto* top = new TopActionBar(*h.store, snacks, &window);
        top->resize(1600, 80);
        window.show();
        // Sets what the harness's folder picker answers, so no real dialog needs a user.
        h.picker.answer = root;
        h.store->pickDownloadPath();
        QCOMPARE(h.store->downloadRoot(), std::optional<QString>(root));
        QPushButton* folder = top->folderButton();

        // The header: the whole path, nothing cut, left to right.
        QVERIFY(folder->text().contains(Formatters::displayPath(root)));
        // The check covers the whole root, so the segments of the temporary folder are compared as
        // well.
        checkReadsLeftToRight(folder->text(), root, folder->font());
        // Its tooltip.
        checkReadsLeftToRight(folder->toolTip(), root, folder->font());
        // A notice naming it.
        checkReadsLeftToRight(DownloadStore::folderNotWritableNotice(root), root, folder->font());
        // A row's tooltip.
        h.import({QStringLiteral("http://h.a.b/1-TAG/s/a.mp4")});
        DownloadTreeView view(*h.store);
        // The row is put together by hand: the file, depth 2, not a root and no subtitles.
        const QString tip = view.toolTipText(FlatTreeRow{h.store->allFiles()[0], 2, false, {}});
        // The first line of the tooltip holds the path, and the lines after it are left out. The
        // path expected is the file's own save path, not just the download root.
        checkReadsLeftToRight(tip.section(u'\n', 0, 0), *h.store->allFiles()[0]->savePath, folder->font());
    }

    void headerPath_isCutOnlyWhenItDoesNotFit_inTheMiddle()
    {
        StoreHarness h;
        QTemporaryDir base;
        const QString shortRoot = base.path() + QStringLiteral("/dl2");
        const QString longRoot = base.path() + QStringLiteral("/a-very-long-folder-name/another-long-folder-name/"
                                                              "yet-another-folder/دوره‌های من");
        QVERIFY(QDir().mkpath(shortRoot));
        QVERIFY(QDir().mkpath(longRoot));
        QWidget window;
        // Wide enough for the short path; the long one is cut after the bar has been narrowed to
        // 700.
        window.resize(1100, 200);
        SnackBarHost snacks(&window, h.time);
        auto* top = new TopActionBar(*h.store, snacks, &window);
        top->resize(1100, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        h.picker.answer = shortRoot;
        h.store->pickDownloadPath();
        QVERIFY(top->folderButton()->text().contains(Formatters::displayPath(shortRoot)));
        QVERIFY(!top->folderButton()->text().contains(QStringLiteral("…")));

        h.picker.answer = longRoot;
        h.store->pickDownloadPath();
        top->resize(700, 80);
        // Lets events still waiting after the resize be handled before the button's text is read.
        QApplication::processEvents();
        const QString shown = top->folderButton()->text();
        QVERIFY(shown.contains(QStringLiteral("…")));
        // The last folder stays whole, right after the ellipsis.
        QVERIFY(shown.contains(QStringLiteral("…") + QChar(0x2069) + u'/' + QChar(0x2068) + QStringLiteral("دوره‌های من")));
        // The start of the path stays too: for a folder under /tmp these three characters are
        // "tmp", right after the mark that opens the first segment.
        QVERIFY(shown.contains(QChar(0x2068) + base.path().mid(1, 3)));
    }

    void elidedPath_keepsTheLastSegment_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("chars");   // room, in widths of "x"
        QTest::addColumn<QString>("shown");
        // 14 characters in a room of 40.
        QTest::newRow("does a path that fits stay whole?") << "/home/user/dl2" << 40 << "/home/user/dl2";
        // The path has 35 characters for a room of 24, so letters go from the middle while
        // "/lesson" stays.
        QTest::newRow("is a long path cut before its last segment?")
            << "/home/user/downloads/courses/lesson" << 24 << "/home/user/dow…/lesson";
    }

    void elidedPath_keepsTheLastSegment()
    {
        QFETCH(QString, path);
        QFETCH(int, chars);
        QFETCH(QString, shown);
        // A font where every character has one width makes the cut exact.
        QFont mono(QStringLiteral("monospace"));
        // Lets the font system choose another fixed-width family where none is called "monospace".
        mono.setStyleHint(QFont::Monospace);
        mono.setFixedPitch(true);
        const QFontMetrics fm(mono);
        // The room is the width of 24 times "x" for the second row, measured with the same metrics
        // that the cut uses.
        const QString cut = TopActionBar::elidedPath(path, fm, fm.horizontalAdvance(QString(chars, u'x')));
        QVERIFY(fm.horizontalAdvance(cut) <= fm.horizontalAdvance(QString(chars, u'x')));
        QVERIFY(cut.endsWith(shown.section(u'/', -1)));
        // A path that fits must come back unchanged. For a cut one the ellipsis must stand right
        // before a slash; how many letters remain in front of it is left open.
        if (shown == path)
            QCOMPARE(cut, path);
        else
            QVERIFY(cut.contains(QStringLiteral("…/")));
    }
};

// Supplies main with an application object, which the widgets need. The moc output follows because
// the test class is declared in this source file.
QTEST_MAIN(TestFailureDisplay)
#include "tst_failure_display.moc"
