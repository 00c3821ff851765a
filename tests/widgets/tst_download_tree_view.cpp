/*
 * Tests how a tree of courses becomes the rows of a list, and how that list follows the store, the
 * mouse and file reports. The flattening tests write a tree as text, build nodes from it and
 * compare the rows as text again, with no widget involved. The view tests import links into a
 * store harness, put a view on its store and read the view's model. A change written straight to a
 * node reaches the view through the store's notification, which a test either sends itself or lets
 * out by advancing the harness's clock.
 */
#include "state/store_harness.h"
#include "theme/app_theme.h"
#include "widgets/clear_confirm_dialog.h"
#include "widgets/download_tree_view.h"
#include "widgets/status_summary_bar.h"
#include "widgets/tree_row.h"

#include <QApplication>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace store_test;

namespace {

// A tree written as lines "indent name[ -]": two spaces per level, a trailing "/" marks a
// folder, a trailing " -" a closed folder. Returns the roots.
DownloadStore::Courses buildTree(const QStringList& lines)
{
    DownloadStore::Courses roots;
    QList<DownloadNode*> stack;
    int id = 0;
    for (const QString& line : lines) {
        // Counts blanks at both ends, so a line must not end in a space. "    a.mp4" has 9
        // characters, 5 after trimming, which gives level 4 / 2 = 2.
        const int level = int(line.size() - line.trimmed().size()) / 2;
        QString name = line.trimmed();
        // The marks are taken off from the right: first " -", then " !v", then "/". A name that
        // carries two of them must have them in the reverse order, as in "c !v -".
        bool closed = name.endsWith(QStringLiteral(" -"));
        if (closed)
            name.chop(2);
        // "!v" forces a video, for names without an extension.
        const bool forcedVideo = name.endsWith(QStringLiteral(" !v"));
        if (forcedVideo)
            name.chop(3);
        const bool folder = name.endsWith(u'/');
        if (folder)
            name.chop(1);
        // A trailing "/" wins over "!v". A name with neither mark gets its type from the same
        // function that the parser offers for file names, so the extension in the test line
        // decides.
        const NodeType type = folder        ? NodeType::folder
                              : forcedVideo ? NodeType::video
                                            : CourseUrlParser::nodeTypeForFileName(name);
        // Ids count up from 1 in line order, so no two nodes of one tree share an id. Files get
        // the expanded flag too unless their line is marked closed.
        auto node = std::make_unique<DownloadNode>(QString::number(++id), name, type,
                                                   DownloadNode::Options{.isExpanded = !closed});
        // The stack holds the path from the root to the last node added. Cutting it to `level`
        // entries leaves the new node's parent on top: after c, s, a.mp4, a line at level 1 cuts
        // it to [c]. A line may be at most one level deeper than the line before, otherwise the
        // added entry is null and there is no parent to append to.
        stack.resize(level);
        // Ownership moves to the list of roots or to the parent, and the stack keeps plain
        // pointers. They stay good when a container grows, because the nodes themselves do not
        // move.
        DownloadNode* added = level == 0 ? roots.emplace_back(std::move(node)).get()
                                         : stack.last()->appendChild(std::move(node));
        stack.append(added);
    }
    return roots;
}

// Each row as "depth:name[+tag...]", roots marked with "*".
QStringList describe(const QList<FlatTreeRow>& rows)
{
    QStringList out;
    for (const FlatTreeRow& row : rows) {
        // Subtitles are appended in the order the row holds them, so a comparison also catches a
        // wrong order, as in "1:a.mp4+a.fa.srt+a.en.vtt".
        QString text = QString::number(row.depth) + u':' + (row.isRoot ? QStringLiteral("*") : QString()) + row.node->name;
        for (const DownloadNode* s : row.subtitles)
            text += u'+' + s->name;
        out.append(text);
    }
    return out;
}

// Lets the tables below write lists of plain literals; they are read as UTF-8.
QStringList L(std::initializer_list<const char*> texts)
{
    QStringList out;
    for (const char* text : texts)
        out.append(QString::fromUtf8(text));
    return out;
}

} // namespace

// A slot ending in _data fills the table for the slot of the same name, which then runs once per
// table row and fetches its columns by name. Slots without such a partner run once.
class TestDownloadTreeView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before the first test, so the data folder and the theme are in place before a
    // harness or a widget is created.
    void initTestCase()
    {
        useTestDataFolder(QStringLiteral("tst_download_tree_view"));
        AppTheme::apply(*qApp);
    }
    // Runs before each test and again before each table row, so a queue file left by one case is
    // not there for the next.
    void init() { removeQueueFile(); }

    void flattenTree_rowsInDisplayOrder_data()
    {
        // `tree` uses the notation of buildTree and `rows` that of describe. The values streamed
        // into each row must follow the order and types of the columns.
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("a closed root is one row") << L({"c/ -", "  s/", "    a.mp4"}) << L({"0:*c"});
        QTest::newRow("closed child folders show, their files do not")
            << L({"c/", "  s1/ -", "    a.mp4", "  s2/ -", "    b.mp4"}) << L({"0:*c", "1:s1", "1:s2"});
        // fa comes before en because it is stored first; sorting the tags by name would swap them.
        QTest::newRow("subtitles ride on their video in child order")
            << L({"c/", "  a.mp4", "  a.fa.srt", "  a.en.vtt"}) << L({"0:*c", "1:a.mp4+a.fa.srt+a.en.vtt"});
        QTest::newRow("a subtitle without its video shows nowhere")
            << L({"c/", "  b.en.srt", "  x.zip"}) << L({"0:*c", "1:x.zip"});
        // "c" has no extension to drop, so its base name is the whole name, and "c.en.srt" loses
        // both ".en" and ".srt" to match it.
        QTest::newRow("a video without extension matches by its whole name")
            << L({"c/", "  c !v", "  c.en.srt"}) << L({"0:*c", "1:c+c.en.srt"});
        // The .ass file gets no row of its own either: the course and the video are the two rows
        // left.
        QTest::newRow("an ass subtitle is no tag") << L({"c/", "  a.mp4", "  a.fa.ass"}) << L({"0:*c", "1:a.mp4"});
        QTest::newRow("letter case counts in base names")
            << L({"c/", "  A.mp4", "  a.fa.srt"}) << L({"0:*c", "1:A.mp4"});
        // s is open and still has nothing below it: its subtitle finds no video there, and the
        // video one level up does not take it.
        QTest::newRow("subtitles match only in their own folder")
            << L({"c/", "  a.mp4", "  s/", "    a.fa.srt"}) << L({"0:*c", "1:a.mp4", "1:s"});
        // The walk goes down into s and t before it returns to a.pdf, so the depths run 1, 1, 2,
        // 3, 1. Neither names nor types change the order of siblings.
        QTest::newRow("siblings keep stored order, sub-folders right after their row")
            << L({"c/", "  z.mp4", "  s/", "    t/", "      d.pdf", "  a.pdf", "k/"})
            << L({"0:*c", "1:z.mp4", "1:s", "2:t", "3:d.pdf", "1:a.pdf", "0:*k"});
    }
    void flattenTree_rowsInDisplayOrder()
    {
        QFETCH(QStringList, tree);
        QFETCH(QStringList, rows);
        // The rows point at nodes of this tree, so it must live until describe has read their
        // names.
        const DownloadStore::Courses roots = buildTree(tree);
        QCOMPARE(describe(flattenTree(roots)), rows);
    }

    // The view keeps its base names from one notification to the next; a folder whose files
    // changed meanwhile must flatten as if seen for the first time.
    void flattenTree_keptBaseNames_followChangedFiles_data()
    {
        QTest::addColumn<QStringList>("tree");
        // An empty `take` or `add` skips that step.
        QTest::addColumn<QString>("take");
        QTest::addColumn<QString>("add");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("does a subtitle added later ride on its video?")
            << L({"c/", "  a.mp4", "  a.fa.srt"}) << QString() << QStringLiteral("a.en.srt")
            << L({"0:*c", "1:a.mp4+a.fa.srt+a.en.srt"});
        QTest::newRow("does a removed subtitle leave its video?")
            << L({"c/", "  a.mp4", "  a.fa.srt", "  a.en.srt"}) << QStringLiteral("a.fa.srt") << QString()
            << L({"0:*c", "1:a.mp4+a.en.srt"});
        // Before the change a.fa.srt has no row, since no video matches it. The new video is
        // appended last, so its row comes after b.pdf although its subtitle is stored first.
        QTest::newRow("does a video added later take up waiting subtitles?")
            << L({"c/", "  a.fa.srt", "  b.pdf"}) << QString() << QStringLiteral("a.mp4")
            << L({"0:*c", "1:b.pdf", "1:a.mp4+a.fa.srt"});
        // The course has two children before and two after, so their number alone does not show
        // that something changed.
        QTest::newRow("does a video put in another's place keep none of its subtitles?")
            << L({"c/", "  a.fa.srt", "  a.mp4"}) << QStringLiteral("a.mp4") << QStringLiteral("b.mp4")
            << L({"0:*c", "1:b.mp4"});
    }
    void flattenTree_keptBaseNames_followChangedFiles()
    {
        QFETCH(QStringList, tree);
        QFETCH(QString, take);
        QFETCH(QString, add);
        QFETCH(QStringList, rows);
        DownloadStore::Courses roots = buildTree(tree);
        SubtitleBaseNames bases;
        // Called for what it leaves in `bases`; the second call gets the same object after the
        // tree has changed.
        flattenTree(roots, bases);
        DownloadNode& course = *roots.front();
        if (!take.isEmpty()) {
            const auto it = std::find_if(course.children.begin(), course.children.end(),
                                         [&](const auto& child) { return child->name == take; });
            QVERIFY(it != course.children.end());
            // Gone before the new file arrives, so that it may take the same address.
            course.takeChild(it->get()).reset();
        }
        // The id "new" cannot clash with the numbers that buildTree hands out.
        if (!add.isEmpty())
            course.appendChild(std::make_unique<DownloadNode>(QStringLiteral("new"), add,
                                                              CourseUrlParser::nodeTypeForFileName(add)));
        QCOMPARE(describe(flattenTree(roots, bases)), rows);
    }

    void gaps_separateCoursesAndPackFiles_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QList<int>>("gaps");
        QTest::newRow("two courses") << L({"c/ -", "d/ -"}) << QList<int>{0, 8};
        // In row order: the root has 0, s has 4, the first file in s has 4, the file after it 2,
        // and the folder t again 4.
        QTest::newRow("folder, first file, next file")
            << L({"c/", "  s/", "    a.mp4", "    b.mp4", "  t/"}) << QList<int>{0, 4, 4, 2, 4};
        // A file straight below its root gets 4, like the first file in a folder, and the second
        // root gets 8.
        QTest::newRow("file right after the root") << L({"c/", "  a.pdf", "d/", "  b.pdf"}) << QList<int>{0, 4, 8, 4};
    }
    void gaps_separateCoursesAndPackFiles()
    {
        QFETCH(QStringList, tree);
        QFETCH(QList<int>, gaps);
        const DownloadStore::Courses roots = buildTree(tree);
        DownloadTreeModel model;
        // The gaps are read from the model alone, with no list attached, so they come from the
        // sequence of rows and not from a layout.
        model.setRows(flattenTree(roots));
        QList<int> seen;
        for (int i = 0; i < model.rowCount(); ++i)
            seen.append(model.index(i).data(DownloadTreeModel::GapRole).toInt());
        QCOMPARE(seen, gaps);
    }

    void emptyState_whileNoFile_evenWithRootFolders()
    {
        StoreHarness h;
        DownloadTreeView view(*h.store);
        QVERIFY(view.showsEmptyState());
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/s/a.mp4")});
        // Sent by hand, so the view has the new rows on the next line without the clock being
        // advanced.
        h.store->notifyListeners();
        QVERIFY(!view.showsEmptyState());
        // The link gives three rows: the course folder, s and a.mp4. The host part of the address
        // has none.
        QCOMPARE(view.model()->rowCount(), 3);
    }

    void rowDelete_confirmed_deletesTheVideoWithItsSubtitles()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/s/v.mp4"), QStringLiteral("http://h.a.b/1-TAG/s/v.fa.srt"),
                  QStringLiteral("http://h.a.b/1-TAG/s/v.en.vtt"), QStringLiteral("http://h.a.b/1-TAG/s/w.mp4")});
        // Declared after the harness, so the window and the view it owns are destroyed before the
        // store that the view was given.
        QWidget window;
        window.resize(700, 500);
        auto* view = new DownloadTreeView(*h.store, &window);
        view->resize(700, 500);
        window.show();
        // The click points below come from the list's geometry, which needs a shown window.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QListView* list = view->listView();
        int videoRow = -1;
        for (int i = 0; i < view->model()->rowCount(); ++i) {
            if (view->model()->row(i).node->name == u"v.mp4")
                videoRow = i;
        }
        QVERIFY(videoRow >= 0);
        const QModelIndex index = view->model()->index(videoRow);
        // The two subtitle files have no rows of their own. Their languages follow the video's
        // name in the accessible text, in the order of import.
        QVERIFY(index.data(Qt::AccessibleTextRole).toString().startsWith(QStringLiteral("v.mp4 FA EN")));
        // Both click points are taken from this rectangle, which is worked out from the list
        // item's rectangle and the gap that belongs to the row.
        const QRect rect = TreeRows::rowRect(list->visualRect(index), index.data(DownloadTreeModel::GapRole).toInt());

        // A tap beside the button does nothing on a file row.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        QCOMPARE(window.findChildren<DeleteItemConfirmDialog*>().size(), 0);

        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          TreeRows::deleteButtonRect(rect, list->layoutDirection()).center());
        DeleteItemConfirmDialog* dialog = nullptr;
        // The assignment runs again on each try while the event loop turns, so `dialog` holds the
        // one that ended the wait.
        QTRY_VERIFY((dialog = window.findChild<DeleteItemConfirmDialog*>()) != nullptr);
        QPushButton* yes = nullptr;
        // The button is found by its label. If no label matches, `yes` stays null and the check
        // after the loop ends the test before the click.
        for (QPushButton* b : dialog->buttons()) {
            if (b->text() == u"حذف")
                yes = b;
        }
        QVERIFY(yes);
        QTest::mouseClick(yes, Qt::LeftButton);
        // Unfinished files leave after the engine has let go of them.
        const QStringList left{t(QStringLiteral("1-TAG/s/w.mp4=queued"))};
        // The comma expression moves the harness's clock on by 1000 on each try and then compares.
        // Of the four imported files only w.mp4 may remain, so both subtitles must have gone with
        // v.mp4.
        QTRY_VERIFY((h.time.advance(1000), describeFiles(*h.store) == left));
    }

    void folderTap_outsideDeleteButton_togglesIt()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/s/v.mp4")});
        DownloadTreeView view(*h.store);
        view.resize(700, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.model()->rowCount(), 3);
        QListView* list = view.listView();
        const QModelIndex folder = view.model()->index(1);
        const QRect rect = TreeRows::rowRect(list->visualRect(folder), folder.data(DownloadTreeModel::GapRole).toInt());
        // The same spot on a file row does nothing, as the test above shows; on a folder row it
        // opens or closes the folder.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        // Closing s hides v.mp4, so the course and s remain.
        QTRY_COMPARE(view.model()->rowCount(), 2);
        QCOMPARE(view.findChildren<DeleteItemConfirmDialog*>().size(), 0);
    }

    void progressUpdate_repaintsOnlyTheChangedRow()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/s/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/s/b.mp4"),
                  QStringLiteral("http://h.a.b/1-TAG/s/c.mp4")});
        DownloadTreeView view(*h.store);
        // The spies are attached after the view was built, so its first filling is not counted.
        QSignalSpy resets(view.model(), &QAbstractItemModel::modelReset);
        QSignalSpy changes(view.model(), &QAbstractItemModel::dataChanged);
        DownloadNode* b = findNode(*h.store, t(QStringLiteral("1-TAG/s/b.mp4")));
        // Writing these fields sends no signal; the view hears of them through the notification
        // below.
        b->status = S::downloading;
        b->progress = 0.5;
        b->totalBytes = 100;
        h.store->notifyListeners();
        QCOMPARE(resets.size(), 0);
        // The file row and its two folders (their percentage changed); the other files stay.
        QStringList changed;
        for (const auto& signal : changes) {
            // One signal covers a range, from the top left index in argument 0 to the bottom right
            // one in argument 1, so it is spread out into single rows.
            const int from = signal.at(0).toModelIndex().row(), to = signal.at(1).toModelIndex().row();
            for (int row = from; row <= to; ++row)
                changed.append(view.model()->row(row).node->name);
        }
        QCOMPARE(changed, QStringList({t(QStringLiteral("1-TAG")), QStringLiteral("s"), QStringLiteral("b.mp4")}));
        QCOMPARE(changes.size(), 2);   // rows 0-1 in one batch, row 3 in another
    }

    // Steps: "<status> X" (the engine reports file X with that status: downloading, completed,
    // error), "toggle F" (the user opens or closes folder F), "turn" (the store's coalesced
    // notification goes out). Folder B starts closed.
    void engineReports_updateTheRowsAndCounters_data()
    {
        QTest::addColumn<QStringList>("steps");
        // Says whether the set of rows has to change. If it does not, the model must manage with
        // dataChanged and no reset.
        QTest::addColumn<bool>("reset");
        QTest::newRow("a file starts in an open folder: its row, its folders' and the counters follow?")
            << L({"downloading a.mp4"}) << false;
        QTest::newRow("a subtitle finishes: does its video's row show it?") << L({"completed a.fa.srt"}) << false;
        QTest::newRow("a file fails: its row and the failed count?") << L({"error a.mp4"}) << false;
        QTest::newRow("reports in two turns: do the counters follow both?")
            << L({"downloading a.mp4", "turn", "error c.mp4"}) << false;
        // b.mp4 has no row while B is closed, so its report can be seen only on the folders above
        // it and in the counters. A completed file leaves B closed.
        QTest::newRow("a file in a closed folder completes: the folder's row and the counters?")
            << L({"completed b.mp4"}) << false;
        // Closing A takes its files out of the list, so the reset must come although the reports
        // around it would need only a redraw.
        QTest::newRow("a report, then a folder closed in the same turn: rows flattened again?")
            << L({"downloading a.mp4", "toggle A", "completed b.mp4"}) << true;
        // Unlike the completed file above, a file that starts downloading opens B. Its row is new,
        // hence the reset.
        QTest::newRow("a report opens its closed folder: do its rows appear?") << L({"downloading b.mp4"}) << true;
    }
    void engineReports_updateTheRowsAndCounters()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, reset);
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/A/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/A/a.fa.srt"),
                  QStringLiteral("http://h.a.b/1-TAG/A/c.mp4"), QStringLiteral("http://h.a.b/1-TAG/B/b.mp4"),
                  QStringLiteral("http://h.a.b/2-TAG/d.mp4")});
        // Looks the folder up anew on each call, by its path below the first course.
        const auto folder = [&h](const char* name) {
            return findNode(*h.store, t(QStringLiteral("1-TAG/") + QString::fromUtf8(name)));
        };
        // Brings A and B to the state the table assumes, whatever the import left them in.
        if (!folder("A")->isExpanded)
            h.store->toggleFolderExpanded(folder("A"));
        if (folder("B")->isExpanded)
            h.store->toggleFolderExpanded(folder("B"));
        DownloadTreeView view(*h.store);
        StatusSummaryBar counters(*h.store);
        // Lets out what the import and the toggles may have left waiting, so the spies attached
        // below see the effects of the steps only.
        h.time.advance(1000);
        const auto texts = [](const DownloadTreeView& v) {
            QStringList out;
            for (int i = 0; i < v.model()->rowCount(); ++i)
                out.append(v.model()->index(i).data(Qt::AccessibleTextRole).toString());
            return out;
        };
        const QStringList before = texts(view);
        QSignalSpy resets(view.model(), &QAbstractItemModel::modelReset);
        QSignalSpy changes(view.model(), &QAbstractItemModel::dataChanged);

        QList<const DownloadNode*> reported;
        for (const QString& step : std::as_const(steps)) {
            // "downloading a.mp4" splits into the word and the file name. "turn" has no second
            // part, so its name is empty.
            const QString what = step.section(u' ', 0, 0);
            const QString name = step.section(u' ', 1);
            if (what == u"toggle") {
                h.store->toggleFolderExpanded(folder(qPrintable(name)));
                continue;
            }
            if (what == u"turn") {
                h.time.advance(1000);
                continue;
            }
            // The first letter picks the folder: b files are in B, a and c files in A. The search
            // starts from the folder's first child, and the comparison after the loop catches a
            // name that is not there.
            DownloadNode* file = folder(name.startsWith(u'b') ? "B" : "A")->children.front().get();
            for (const auto& child : file->parent->children) {
                if (child->name == name)
                    file = child.get();
            }
            QCOMPARE(file->name, name);
            reported.append(file);
            file->status = what == u"downloading" ? S::downloading : what == u"completed" ? S::completed : S::error;
            file->progress = file->status == S::completed ? 1.0 : 0.25;
            file->totalBytes = 1000;
            file->receivedBytes = qint64(file->progress * 1000);
            // Goes through the store's report for a single node instead of notifyListeners, so
            // gathering several reports into one notification is part of the test.
            DownloadStoreTestAccess::nodeChanged(*h.store, *file);
        }
        // Ends the last turn, so the steps in the table need no closing "turn".
        h.time.advance(1000);

        // What a list and counters built afresh show now.
        DownloadTreeView fresh(*h.store);
        StatusSummaryBar freshCounters(*h.store);
        QCOMPARE(describe(view.model()->rows()), describe(fresh.model()->rows()));
        QCOMPARE(texts(view), texts(fresh));
        QCOMPARE(counters.itemTexts(), freshCounters.itemTexts());
        QCOMPARE(!resets.isEmpty(), reset);
        // Row numbers from before and after can be compared only when no reset has changed the
        // rows.
        if (!reset) {
            // Every row whose text changed is redrawn.
            QSet<int> redrawn;
            for (const auto& signal : std::as_const(changes)) {
                for (int row = signal.at(0).toModelIndex().row(); row <= signal.at(1).toModelIndex().row(); ++row)
                    redrawn.insert(row);
            }
            const QStringList after = texts(view);
            // Without a changed text the loop below would pass without having checked anything.
            QVERIFY(after != before);
            for (int i = 0; i < after.size(); ++i)
                QVERIFY2(after.at(i) == before.at(i) || redrawn.contains(i), qPrintable(after.at(i)));
            // So is the row that shows a reported file (a subtitle's tag rides on its video's row).
            for (int i = 0; i < view.model()->rowCount(); ++i) {
                const FlatTreeRow& row = view.model()->row(i);
                for (const DownloadNode* file : std::as_const(reported)) {
                    if (row.node == file || row.subtitles.contains(file))
                        QVERIFY2(redrawn.contains(i), qPrintable(row.node->name));
                }
            }
        }
    }

    void newRows_keepTheScrollPosition()
    {
        StoreHarness h;
        h.useTempFolder();
        QStringList links;
        for (int i = 0; i < 40; ++i)
            links.append(QStringLiteral("http://h.a.b/1-TAG/s/f%1.mp4").arg(i));
        h.import(links);
        DownloadTreeView view(*h.store);
        view.resize(500, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QScrollBar* bar = view.listView()->verticalScrollBar();
        // The scroll bar limits a value to its maximum, so with a shorter list 600 would not be
        // reached in the first place.
        QVERIFY(bar->maximum() > 600);
        bar->setValue(600);
        // A second course changes the set of rows while the list is scrolled down.
        h.import({QStringLiteral("http://h.a.b/2-TAG/x.mp4")});
        h.store->notifyListeners();
        QTest::qWait(50);   // past the list's delayed layout
        QCOMPARE(bar->value(), 600);
    }
};

// Supplies main with an application object. The test class is declared in this source file, so its
// moc output has to be included here too.
QTEST_MAIN(TestDownloadTreeView)
#include "tst_download_tree_view.moc"
