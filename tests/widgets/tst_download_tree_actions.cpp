// The download list beyond the pointer: keys (arrows, Space/Enter, Delete, Ctrl+C, the menu
// key), the row's context menu, a double-click that opens a finished file, and the row's
// tooltip with the time left. Each reaches the same store operation as the row's own controls.

// The test tables are written with plain literals.
#undef QT_NO_CAST_FROM_ASCII

#include "state/store_harness.h"
#include "theme/app_theme.h"
#include "utils/formatters.h"
#include "widgets/clear_confirm_dialog.h"
#include "widgets/download_tree_view.h"
#include "widgets/tree_row.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

using namespace store_test;

namespace {

// Puts a real DownloadTreeView in a window over a store filled from links, sends it synthesized
// key, mouse, menu and help events, and checks what comes out: rows, file list, opened URLs,
// clipboard, notices. The harness fills and expands the tree before creating the view, and swaps
// in an opener that only records, so no outside program starts. Time comes from the harness clock,
// so redraws, deletions and speed estimates move on when a test advances it. Tests that write node
// fields by hand must tell the store before they expect the list to follow. Rows are looked up by
// name just before use, because a redraw can renumber them.
struct ListHarness : StoreHarness
{
    explicit ListHarness(const QStringList& links)
    {
        useTempFolder();
        import(links);
        // Every folder open, whatever the default expansion chose.
        std::function<void(DownloadNode&)> open = [&open](DownloadNode& n) {
            // Written straight to the nodes without notifying the store, which is why this pass
            // runs before the view is created.
            n.isExpanded = true;
            for (const auto& child : n.children)
                open(*child);
        };
        for (const auto& root : store->courses())
            open(*root);
        view = std::make_unique<DownloadTreeView>(*store);
        // The answer stands for the desktop's success or failure: setting openerAnswer to false
        // makes an open fail after its URL has been recorded.
        view->setUrlOpener([this](const QUrl& url) {
            opened.append(url);
            return openerAnswer;
        });
        // The view reads the same clock the tests advance, so a speed measured over 500 ms needs
        // no real waiting.
        view->setClock([this] { return time.now(); });
        view->resize(700, 500);
        view->show();
    }

    QListView* list() const { return view->listView(); }

    // Searches only the rows now in the model, so a file inside a closed folder gives -1. The
    // first match wins, so names looked up here should be unique in the tree. Do not keep the
    // result across a toggle or a redraw.
    int rowOf(const QString& name) const
    {
        for (int i = 0; i < view->model()->rowCount(); ++i) {
            if (view->model()->row(i).node->name == t(name))
                return i;
        }
        return -1;
    }

    // Empty when the list has no current row, so a lost keyboard position fails a comparison
    // instead of reading a bad index.
    QString currentName() const
    {
        const QModelIndex index = list()->currentIndex();
        return index.isValid() ? view->model()->row(index.row()).node->name : QString();
    }

    // The point is in viewport coordinates, the ones mouse events sent to the viewport need. The
    // row's gap goes into rowRect so the centre is that of the row itself. The row has to be
    // scrolled into view, or the point falls outside the viewport.
    QPoint centre(int row) const
    {
        const QModelIndex index = view->model()->index(row);
        return TreeRows::rowRect(list()->visualRect(index), index.data(DownloadTreeModel::GapRole).toInt()).center();
    }

    // The keyboard on the list, as after Tab.
    void focusList()
    {
        // Tab is given as the focus reason, and the pending events run before the first key is
        // sent.
        list()->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
    }

    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(list(), key, modifiers); }

    // Right button on a row: the menu that opens.
    QMenu* menuOn(int row)
    {
        // The event goes to the viewport, where a real right click lands, and carries both local
        // and global positions. sendEvent returns only after handling, so the menu has to open
        // without blocking for the pointer to be read here.
        const QPoint at = centre(row);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, list()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list()->viewport(), &event);
        return view->contextMenu();
    }

    // The whole label must match, so the singular copy label does not find the plural one used for
    // folders. Gives nullptr when the menu has no such entry.
    static QAction* action(QMenu* menu, const QString& label)
    {
        for (QAction* a : menu->actions()) {
            // The label, before the keys that do the same.
            if (a->text().section(u'\t', 0, 0) == label)
                return a;
        }
        return nullptr;
    }

    // Clicks a menu entry as the user would.
    static void choose(QMenu* menu, QAction* entry)
    {
        // An entry has a usable rectangle only once the menu is laid out and on screen. QVERIFY
        // returns from this helper alone: the failure is recorded, but the calling test goes on to
        // its next line.
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
    }

    // Puts a real file at the node's save path, because opening checks the disk as well as the
    // status. Passing paused or queued gives a file that exists but does not count as finished.
    // The fields are set by hand, so the final notification is what brings them to the view.
    void markFinishedOnDisk(const QString& path, S status = S::completed)
    {
        DownloadNode* n = findNode(*store, t(path));
        QVERIFY(n && n->savePath);
        writeBytes(*n->savePath, "done");
        n->status = status;
        n->progress = 1;
        store->notifyListeners();
    }

    // Looks among the view's children, so it is null until the dialog exists. Callers poll it with
    // QTRY_VERIFY.
    DeleteItemConfirmDialog* confirmation() const { return view->findChild<DeleteItemConfirmDialog*>(); }

    // Finds the button by its visible text. If the wording changes, nothing is clicked and the
    // caller's later check of the remaining files fails.
    static void answerYes(DeleteItemConfirmDialog* dialog)
    {
        for (QPushButton* b : dialog->buttons()) {
            if (b->text() == u"حذف")
                QTest::mouseClick(b, Qt::LeftButton);
        }
    }

    // Refers to the base class's store; as a member of the derived struct it is destroyed before
    // that store.
    std::unique_ptr<DownloadTreeView> view;
    QList<QUrl> opened;
    bool openerAnswer = true;
};

// Fully open, this gives six rows: 1-TAG, s, v.mp4, w.mp4, t, x.pdf. The subtitle v.fa.srt belongs
// to v.mp4 and has no row of its own, though it still counts as a file when copying, deleting and
// summing.
const QStringList courseLinks{"http://h.a.b/1-TAG/s/v.mp4", "http://h.a.b/1-TAG/s/v.fa.srt",
                              "http://h.a.b/1-TAG/s/w.mp4", "http://h.a.b/1-TAG/t/x.pdf"};

} // namespace

class TestDownloadTreeActions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        useTestDataFolder(QStringLiteral("tst_download_tree_actions"));
        AppTheme::apply(*qApp);
    }
    // Qt Test calls this before each test function and again for each data row, so the queue file
    // of one run is gone before the next harness is built.
    void init() { removeQueueFile(); }

    void tab_givesTheListTheKeyboard_onItsFirstRow()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        QCOMPARE(h.list()->focusPolicy(), Qt::StrongFocus);
        h.focusList();
        // No row was chosen beforehand: gaining focus is what makes the first row current.
        QCOMPARE(h.currentName(), t("1-TAG"));
    }

    void arrows_moveTheCurrentRow()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        h.focusList();
        h.key(Qt::Key_Down);
        QCOMPARE(h.currentName(), QStringLiteral("s"));
        h.key(Qt::Key_Down);
        QCOMPARE(h.currentName(), QStringLiteral("v.mp4"));
        h.key(Qt::Key_Up);
        QCOMPARE(h.currentName(), QStringLiteral("s"));
        // End goes to the last visible row, which is x.pdf as long as folder t is open. Other
        // tests use it as a shortcut to that file.
        h.key(Qt::Key_End);
        QCOMPARE(h.currentName(), QStringLiteral("x.pdf"));
    }

    void spaceOrEnter_onAFolder_togglesItLikeATap_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("space") << int(Qt::Key_Space);
        QTest::newRow("enter") << int(Qt::Key_Return);
        QTest::newRow("keypad enter") << int(Qt::Key_Enter);
    }
    void spaceOrEnter_onAFolder_togglesItLikeATap()
    {
        QFETCH(int, key);
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        DownloadNode* folder = findNode(*h.store, t("1-TAG/s"));
        QVERIFY(folder->isExpanded);
        const int rows = h.view->model()->rowCount();
        h.focusList();
        // Focus starts on 1-TAG, so one step down reaches folder s.
        h.key(Qt::Key_Down);
        h.key(Qt::Key(key));
        QVERIFY(!folder->isExpanded);
        // Folder s holds three files but two rows, as the subtitle has none: six rows become four.
        QCOMPARE(h.view->model()->rowCount(), rows - 2);
        // The keyboard stays on the folder through the redraw, and opens it again.
        QCOMPARE(h.currentName(), QStringLiteral("s"));
        h.key(Qt::Key(key));
        QVERIFY(folder->isExpanded);
        QCOMPARE(h.view->model()->rowCount(), rows);
        // The same as a tap on the row.
        QTest::mouseClick(h.list()->viewport(), Qt::LeftButton, {}, h.centre(h.rowOf("s")));
        QVERIFY(!folder->isExpanded);
    }

    // A toggle makes the store notify at once, and that redraw replaces the list's rows while
    // the tap or the key is still being handled; meanwhile a download reports progress, so its
    // coalesced redraw lands in between.
    void folderToggle_byTapOrKey_whileTheStoreRedraws_data()
    {
        QTest::addColumn<int>("key"); // 0: a tap
        QTest::newRow("tap") << 0;
        QTest::newRow("space") << int(Qt::Key_Space);
        QTest::newRow("enter") << int(Qt::Key_Return);
        QTest::newRow("keypad enter") << int(Qt::Key_Enter);
    }
    void folderToggle_byTapOrKey_whileTheStoreRedraws()
    {
        QFETCH(int, key);
        QStringList links;
        for (int i = 0; i < 300; ++i)
            links.append(QStringLiteral("http://h.a.b/1-TAG/s/f%1.mp4").arg(i));
        links.append("http://h.a.b/1-TAG/t/x.pdf");
        ListHarness h(links);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        DownloadNode* folder = findNode(*h.store, t("1-TAG/s"));
        DownloadNode* running = findNode(*h.store, t("1-TAG/t/x.pdf"));
        const int allRows = h.view->model()->rowCount();
        QCOMPARE(allRows, 1 + 1 + 300 + 1 + 1);

        // The progress report comes first, so its redraw is still waiting on the clock when the
        // tap or key arrives. Received bytes grow by 10 on each call, so the second toggle also
        // has a real change to report: 10, then 20 of 1000.
        const auto toggle = [&] {
            running->status = S::downloading;
            running->totalBytes = 1000;
            running->receivedBytes += 10;
            running->progress = double(running->receivedBytes) / 1000;
            DownloadStoreTestAccess::nodeChanged(*h.store, *running);
            if (key == 0) {
                QTest::mouseClick(h.list()->viewport(), Qt::LeftButton, {}, h.centre(h.rowOf("s")));
            } else {
                h.focusList();
                // Focus alone would leave the keyboard on another row, so the folder is made
                // current explicitly. Its row is looked up afresh because the previous toggle
                // replaced the rows.
                h.list()->setCurrentIndex(h.view->model()->index(h.rowOf("s")));
                h.key(Qt::Key(key));
            }
        };

        toggle();
        QVERIFY(!folder->isExpanded);
        // Checked before the clock moves, so this is the toggle's own immediate redraw: 304 rows
        // become 4.
        QCOMPARE(h.view->model()->rowCount(), allRows - 300);
        QCOMPARE(h.currentName(), QStringLiteral("s"));
        h.time.advance(200); // the progress report's redraw
        QCOMPARE(h.view->model()->rowCount(), allRows - 300);
        // The count alone could hide a row tied to the wrong node, so the pointer is compared too.
        QCOMPARE(h.view->model()->row(h.rowOf("x.pdf")).node, running);

        toggle();
        QVERIFY(folder->isExpanded);
        QCOMPARE(h.view->model()->rowCount(), allRows);
        QCOMPARE(h.currentName(), QStringLiteral("s"));
        h.time.advance(200);
        QCOMPARE(h.view->model()->rowCount(), allRows);
        // The last of the 300 files must lead back to its own node after closing, reopening and
        // the late redraw.
        QCOMPARE(h.view->model()->row(h.rowOf("f299.mp4")).node, findNode(*h.store, t("1-TAG/s/f299.mp4")));
    }

    void delete_onAVideo_asksFirst_thenDeletesItWithItsSubtitles()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        h.focusList();
        h.key(Qt::Key_Down);
        h.key(Qt::Key_Down);
        QCOMPARE(h.currentName(), QStringLiteral("v.mp4"));
        h.key(Qt::Key_Delete);
        DeleteItemConfirmDialog* dialog = nullptr;
        // The assignment inside the macro is repeated on each poll and keeps the pointer once the
        // dialog appears.
        QTRY_VERIFY((dialog = h.confirmation()) != nullptr);
        ListHarness::answerYes(dialog);
        const QStringList left{t("1-TAG/s/w.mp4=queued"), t("1-TAG/t/x.pdf=queued")};
        // Each poll first moves the harness clock by a second, then compares. The inner
        // parentheses keep the comma expression a single macro argument. Neither v.mp4 nor
        // v.fa.srt may remain, although only the video was selected.
        QTRY_VERIFY((h.time.advance(1000), describeFiles(*h.store) == left));
    }

    void delete_answeredNo_leavesTheList()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        const QStringList before = describeFiles(*h.store);
        h.focusList();
        h.key(Qt::Key_Down);
        h.key(Qt::Key_Delete);
        DeleteItemConfirmDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = h.confirmation()) != nullptr);
        dialog->reject();
        // Gives a delayed deletion the chance to happen, so an unchanged list means the answer was
        // respected and not merely that too little time had passed.
        h.time.advance(1000);
        QCOMPARE(describeFiles(*h.store), before);
    }

    void contextMenu_ofAFinishedFile_opensItItsFolderAndCopiesItsLink()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        h.markFinishedOnDisk("1-TAG/s/w.mp4");
        const QString file = h.path("1-TAG/s/w.mp4");

        QMenu* menu = h.menuOn(h.rowOf("w.mp4"));
        QVERIFY(menu);
        QCOMPARE(menu->layoutDirection(), Qt::RightToLeft);
        QAction* open = ListHarness::action(menu, DownloadTreeView::openLabel());
        QAction* folder = ListHarness::action(menu, DownloadTreeView::openFolderLabel(false));
        QAction* copy = ListHarness::action(menu, DownloadTreeView::copyLinkLabel(false));
        // Guards the isEnabled calls below, since a missing entry comes back as nullptr.
        QVERIFY(open && folder && copy);
        QVERIFY(open->isEnabled() && folder->isEnabled() && copy->isEnabled());
        ListHarness::choose(menu, open);
        QCOMPARE(h.opened, QList<QUrl>{QUrl::fromLocalFile(file)});

        // Choosing an entry closes the menu, so each further choice opens a new one and looks its
        // entry up again.
        menu = h.menuOn(h.rowOf("w.mp4"));
        ListHarness::choose(menu, ListHarness::action(menu, DownloadTreeView::openFolderLabel(false)));
        QCOMPARE(h.opened.last(), QUrl::fromLocalFile(h.path("1-TAG/s")));

        // Emptied first, so text left from an earlier copy cannot satisfy the check.
        QGuiApplication::clipboard()->clear();
        menu = h.menuOn(h.rowOf("w.mp4"));
        ListHarness::choose(menu, ListHarness::action(menu, DownloadTreeView::copyLinkLabel(false)));
        QCOMPARE(QGuiApplication::clipboard()->text(), t("http://h.a.b/1-TAG/s/w.mp4"));
    }

    void contextMenu_entriesAreEnabledOnlyWhenTheyMakeSense_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<bool>("onDisk");
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("openFolder");
        QTest::addColumn<QString>("copyLabel");
        QTest::newRow("queued file, nothing on disk") << "w.mp4" << false << false << false << "کپی لینک";
        // Here onDisk means the folder exists, not the file: there is nothing to open yet, but
        // there is a folder to show.
        QTest::newRow("queued file, its folder made") << "w.mp4" << true << false << true << "کپی لینک";
        QTest::newRow("folder, nothing on disk") << "s" << false << false << false << "کپی لینک‌ها";
        QTest::newRow("folder on disk") << "s" << true << false << true << "کپی لینک‌ها";
    }
    void contextMenu_entriesAreEnabledOnlyWhenTheyMakeSense()
    {
        QFETCH(QString, row);
        QFETCH(bool, onDisk);
        QFETCH(bool, open);
        QFETCH(bool, openFolder);
        QFETCH(QString, copyLabel);
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        // Made after the view is shown and without telling the store, so the menu has to look at
        // the disk when it opens.
        if (onDisk)
            QDir().mkpath(h.path("1-TAG/s"));
        QMenu* menu = h.menuOn(h.rowOf(row));
        QVERIFY(menu);
        QCOMPARE(ListHarness::action(menu, DownloadTreeView::openLabel())->isEnabled(), open);
        // The flag says whether the row is a folder, which selects the wording. Of the rows tested
        // here only s is one.
        QCOMPARE(ListHarness::action(menu, DownloadTreeView::openFolderLabel(row == u"s"))->isEnabled(), openFolder);
        QAction* copy = ListHarness::action(menu, copyLabel);
        QVERIFY(copy && copy->isEnabled());
        // The part after the tab is the shortcut shown beside the label.
        QCOMPARE(copy->text().section(u'\t', 1), QStringLiteral("Ctrl+C"));
        menu->close();
    }

    void contextMenu_copyLinksOfAFolder_givesTextTheImportReadsBack()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        QMenu* menu = h.menuOn(h.rowOf("s"));
        ListHarness::choose(menu, ListHarness::action(menu, DownloadTreeView::copyLinkLabel(true)));
        // One link per line, in list order, with the subtitle's link included even though it has
        // no row.
        QCOMPARE(QGuiApplication::clipboard()->text().split(u'\n'),
                 tl({"http://h.a.b/1-TAG/s/v.mp4", "http://h.a.b/1-TAG/s/v.fa.srt", "http://h.a.b/1-TAG/s/w.mp4"}));
    }

    void contextMenu_delete_asksTheSameQuestion()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        QMenu* menu = h.menuOn(h.rowOf("t"));
        ListHarness::choose(menu, ListHarness::action(menu, DownloadTreeView::deleteLabel()));
        DeleteItemConfirmDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = h.confirmation()) != nullptr);
        ListHarness::answerYes(dialog);
        // Folder t held only x.pdf, so deleting the folder removes that file and leaves the three
        // in s untouched.
        const QStringList left{t("1-TAG/s/v.mp4=queued"), t("1-TAG/s/v.fa.srt=queued"), t("1-TAG/s/w.mp4=queued")};
        QTRY_VERIFY((h.time.advance(1000), describeFiles(*h.store) == left));
    }

    void menuKey_opensTheMenuOfTheCurrentRow()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        h.focusList();
        h.key(Qt::Key_End);
        // A keyboard request goes to the list itself, not its viewport. The point (1, 1) is in the
        // top corner, far from the last row, so the menu has to follow the current row and not the
        // position.
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(1, 1), h.list()->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(h.list(), &event);
        QMenu* menu = h.view->contextMenu();
        QVERIFY(menu);
        // The accessible name carries the row's name, which shows whose menu opened.
        QVERIFY(menu->accessibleName().contains(u"x.pdf"));
        menu->close();
    }

    void doubleClick_opensAFinishedFile_only_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("opens");
        QTest::newRow("completed") << int(S::completed) << true;
        QTest::newRow("found on disk") << int(S::existing) << true;
        QTest::newRow("paused") << int(S::paused) << false;
        QTest::newRow("queued") << int(S::queued) << false;
    }
    void doubleClick_opensAFinishedFile_only()
    {
        QFETCH(int, status);
        QFETCH(bool, opens);
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        // The file is on disk for all four statuses, so the status alone decides whether it opens.
        h.markFinishedOnDisk("1-TAG/t/x.pdf", S(status));
        QTest::mouseDClick(h.list()->viewport(), Qt::LeftButton, {}, h.centre(h.rowOf("x.pdf")));
        QCOMPARE(h.opened, opens ? QList<QUrl>{QUrl::fromLocalFile(h.path("1-TAG/t/x.pdf"))} : QList<QUrl>{});
    }

    void enter_onAFinishedFile_opensIt()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        h.markFinishedOnDisk("1-TAG/t/x.pdf");
        h.focusList();
        h.key(Qt::Key_End);
        h.key(Qt::Key_Return);
        QCOMPARE(h.opened, QList<QUrl>{QUrl::fromLocalFile(h.path("1-TAG/t/x.pdf"))});
    }

    void openingFails_orTheFileIsGone_showsANotice()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        QSignalSpy notices(h.view.get(), &DownloadTreeView::noticeRequested);
        h.markFinishedOnDisk("1-TAG/t/x.pdf");
        // From here the opener still records the URL but reports failure, which leads to the first
        // notice.
        h.openerAnswer = false;
        QTest::mouseDClick(h.list()->viewport(), Qt::LeftButton, {}, h.centre(h.rowOf("x.pdf")));
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.at(0).at(0).toString(), QStringLiteral("باز کردن فایل ممکن نشد"));
        QFile::remove(h.path("1-TAG/t/x.pdf"));
        QTest::mouseDClick(h.list()->viewport(), Qt::LeftButton, {}, h.centre(h.rowOf("x.pdf")));
        QCOMPARE(notices.size(), 2);
        QCOMPARE(notices.at(1).at(0).toString(), QStringLiteral("فایل روی دستگاه پیدا نشد"));
        // Still one: with the file gone, the second double-click gives its notice without calling
        // the opener.
        QCOMPARE(h.opened.size(), 1);
    }

    void openingAProgram_opensItsFolderWithANotice_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("double-click") << "click";
        QTest::newRow("the menu's open") << "menu";
        QTest::newRow("Enter") << "key";
    }
    void openingAProgram_opensItsFolderWithANotice()
    {
        QFETCH(QString, how);
        ListHarness h({"http://h.a.b/1-TAG/t/player.desktop", "http://h.a.b/1-TAG/t/x.pdf"});
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        QSignalSpy notices(h.view.get(), &DownloadTreeView::noticeRequested);
        DownloadNode* n = findNode(*h.store, t("1-TAG/t/player.desktop"));
        QVERIFY(n && n->savePath);
        writeBytes(*n->savePath, "[Desktop Entry]\nType=Application\nName=x\nExec=touch /tmp/ran\n");
        n->status = S::completed;
        n->progress = 1;
        h.store->notifyListeners();
        const int row = h.rowOf("player.desktop");
        QVERIFY(row >= 0);
        if (how == "click") {
            QTest::mouseDClick(h.list()->viewport(), Qt::LeftButton, {}, h.centre(row));
        } else if (how == "menu") {
            QMenu* menu = h.menuOn(row);
            QVERIFY(menu);
            QAction* open = ListHarness::action(menu, DownloadTreeView::openLabel());
            QVERIFY(open && open->isEnabled());
            // Triggered directly, without a click on the menu, so the window need not be exposed
            // first.
            open->trigger();
        } else {
            h.focusList();
            h.list()->setCurrentIndex(h.view->model()->index(row));
            h.key(Qt::Key_Return);
        }
        // The single recorded URL is the containing folder, so the program file itself never
        // reached the opener, whichever way it was asked for.
        QCOMPARE(h.opened, QList<QUrl>{QUrl::fromLocalFile(h.path("1-TAG/t"))});
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.at(0).at(0).toString(), QStringLiteral("این فایل اجرا می‌شود؛ پوشه‌اش باز شد"));
    }

    void tooltip_showsPathBytes_andTheTimeLeftOnceTheSpeedSettles()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        DownloadNode* n = findNode(*h.store, t("1-TAG/s/w.mp4"));
        n->status = S::downloading;
        n->totalBytes = 10 * 1024 * 1024;
        // One progress sample: the notification lets the view see the new byte count at the
        // clock's present time. Samples 500 ms apart and 51200 bytes larger make 100 KB/s.
        const auto report = [&](qint64 received) {
            n->receivedBytes = received;
            n->progress = double(received) / double(n->totalBytes);
            h.store->notifyListeners();
        };
        // Sends the help event a resting pointer would cause, then reads back the text Qt is
        // showing, so the whole path from position to row to tooltip is covered.
        const auto tooltip = [&] {
            const QPoint at = h.centre(h.rowOf("w.mp4"));
            QHelpEvent event(QEvent::ToolTip, at, h.list()->viewport()->mapToGlobal(at));
            QApplication::sendEvent(h.list()->viewport(), &event);
            return QToolTip::text();
        };
        report(0);
        // 100 KB a second: too soon for an estimate.
        for (int i = 1; i <= 5; ++i) {
            h.time.advance(500);
            report(i * 51200);
        }
        QString text = tooltip();
        QVERIFY2(text.contains(h.path("1-TAG/s/w.mp4")), qPrintable(text));
        QVERIFY2(text.contains(u"دریافت‌شده: \u2068250 KB\u2069 از \u206810 MB\u2069"), qPrintable(text));
        QVERIFY2(!text.contains(u"زمان باقی‌مانده"), qPrintable(text));
        // Three more reports bring the total to 400 KB after four seconds, by which time an
        // estimate is expected; at 2.5 seconds there was none.
        for (int i = 6; i <= 8; ++i) {
            h.time.advance(500);
            report(i * 51200);
        }
        // (10 MB - 400 KB) at 100 KB/s: 99 s, two minutes rounded up.
        text = tooltip();
        // 9840 KB at 100 KB/s is 98.4 s, rounded up to 99. The literal text is checked next as
        // well, so a mistake in the formatter cannot pass on both sides.
        QVERIFY2(text.endsWith(QStringLiteral("زمان باقی‌مانده: ") + Formatters::timeLeft(99)), qPrintable(text));
        QVERIFY(text.endsWith(u"زمان باقی‌مانده: 2 دقیقه"));
        // The tooltip is shared by the whole application, so it is taken down before the next
        // test.
        QToolTip::hideText();
    }

    void tooltip_ofAFolder_sumsItsFiles_andHasNoTimeLeft()
    {
        ListHarness h(courseLinks);
        QVERIFY(QTest::qWaitForWindowExposed(h.view.get()));
        for (const char* name : {"1-TAG/s/v.mp4", "1-TAG/s/v.fa.srt", "1-TAG/s/w.mp4"}) {
            DownloadNode* n = findNode(*h.store, t(name));
            n->totalBytes = 2048;
            n->receivedBytes = 1024;
        }
        // Asked for directly, with no event and no store notification, so the sums must be taken
        // from the nodes at this moment: 3 x 1024 bytes is 3.0 KB, and 3 x 2048 is 6.0 KB.
        const QString text = h.view->toolTipText(h.view->model()->row(h.rowOf("s")));
        // The whole text is compared as exactly two lines, so a third line with a time left would
        // fail.
        QCOMPARE(text.split(u'\n'), QStringList({QStringLiteral("مسیر: \u2068") + h.path("1-TAG/s") + QChar(0x2069),
                                                 QStringLiteral("دریافت‌شده: \u20683.0 KB\u2069 از \u20686.0 KB\u2069")}));
    }
};

// Creates the QApplication that the theme and the widgets need, then runs the slots. The moc
// include below is required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestDownloadTreeActions)
#include "tst_download_tree_actions.moc"
