// The home screen's keyboard and drops: Ctrl+V and a drop of text run the import button's
// import (same questions, same notice); Tab reaches every button of the bars; finished
// downloads are announced on the desktop only while the window is not in front.

// The test tables are written with plain literals.
#undef QT_NO_CAST_FROM_ASCII

#include "screens/home_screen.h"
#include "state/completion_watcher.h"
#include "platform/desktop_notifier.h"
#include "state/store_harness.h"
#include "theme/app_theme.h"
#include "widgets/bottom_action_bar.h"
#include "widgets/concurrency_control.h"
#include "widgets/download_tree_view.h"
#include "widgets/duplicate_course_dialog.h"
#include "widgets/snack_bar.h"
#include "widgets/top_action_bar.h"
#include "widgets/tree_row.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QHelpEvent>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace store_test;

namespace {

// Collects announcements for a test to compare, each as "title|message". The list lives in the
// test because the screen takes ownership of the notifier through a unique_ptr. `shown` must be
// set before the first announcement, since notify() uses it without a check.
class RecordingNotifier final : public DesktopNotifier
{
public:
    QStringList* shown = nullptr;
    void notify(const QString& title, const QString& message) override { shown->append(title + u'|' + message); }
};

// A visible home screen on top of the store harness. Each instance has its own store, clock and
// clipboard text, so a test can run two side by side and compare what they end up with.
struct ScreenHarness : StoreHarness
{
    ScreenHarness()
    {
        useTempFolder();
        // The screen gets a callback that looks up the harness's store each time it is called, and
        // it shares the harness's clock, so advancing `time` in a test moves the screen's timed
        // work too.
        screen = std::make_unique<HomeScreen>([this]() -> DownloadStore& { return *store; }, time);
        screen->resize(1000, 700);
        screen->show();
    }

    // The message on show, or an empty string when there is none. Tests poll it to learn that an
    // import has ended, because the import goes on after the click, key press or drop has
    // returned.
    QString notice() const
    {
        SnackBar* bar = screen->snackBarHost()->current();
        return bar ? bar->message() : QString();
    }

    // A drop as a browser or an editor makes it.
    void drop(QMimeData* data)
    {
        // The position is the middle of the list, but the events go straight to the screen, so it
        // is the screen's own handlers that must accept them. Both events are delivered
        // synchronously, and `data` has to live only until this function returns.
        const QPoint at = screen->treeView()->geometry().center();
        QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(screen.get(), &enter);
        // A failed QVERIFY returns from this helper alone. The test is marked as failed but its
        // next line still runs.
        QVERIFY(enter.isAccepted());
        QDropEvent dropEvent(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(screen.get(), &dropEvent);
        QVERIFY(dropEvent.isAccepted());
    }

    // As a member of the derived struct the screen is destroyed before the base's store, which its
    // callback refers to.
    std::unique_ptr<HomeScreen> screen;
};

// Prose around links as a user copies it: links inside sentences, several on a line, other
// sites, a link twice and a subtitle.
const QString mixedText = QStringLiteral(
    "Lessons for this week:\n"
    "  see https://dl.example/1-TAG/01-intro/01-welcome.mp4 first, then\n"
    "https://dl.example/1-TAG/01-intro/01-welcome.fa.srt and HTTPS://dl.example/1-TAG/02-x/02-next.mp4\n"
    "not a link: ftp://dl.example/1-TAG/skip.mp4\n"
    "https://dl.example/1-TAG/01-intro/01-welcome.mp4\n"
    "https://other.example/notes/readme.pdf (handout)\n");

} // namespace

// The tests that need a screen build their own harness. Checks of the form "the same as the
// button" use two harnesses, run the import button on one and the other way in on the second, then
// compare the lists and the notices.
class TestHomeScreenInput : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        useTestDataFolder(QStringLiteral("tst_home_screen_input"));
        AppTheme::apply(*qApp);
    }
    // Runs before each test function and before each row of a table, so that no store starts with
    // a list saved by an earlier one.
    void init() { removeQueueFile(); }

    void importButton_tooltipNamesTheShortcut()
    {
        ScreenHarness h;
        QVERIFY(QTest::qWaitForWindowExposed(h.screen.get()));
        // The two escapes are the left-to-right isolate and its closing mark. They keep "Ctrl+V"
        // in reading order inside a right-to-left tooltip, and the test expects them around the
        // shortcut.
        QVERIFY(h.screen->topActionBar()->importButton()->toolTip().endsWith(u"(\u2066Ctrl+V\u2069)"));
    }

    void ctrlV_runsTheImportButtonsImport()
    {
        // Both stores start from an empty list, before either import writes the queue file.
        ScreenHarness byButton;
        ScreenHarness byKey;
        QVERIFY(QTest::qWaitForWindowExposed(byButton.screen.get()));
        byButton.clipboard.text = t(mixedText);
        QTest::mouseClick(byButton.screen->topActionBar()->importButton(), Qt::LeftButton);
        // The import's notice: it has ended (the disk is asked off the window's thread).
        QTRY_VERIFY_WITH_TIMEOUT(!byButton.notice().isEmpty(), 10000);
        QVERIFY(!describeFiles(*byButton.store).isEmpty());

        // The second store is still empty after the first one's import, so what it lists later can
        // come only from its own key press.
        QVERIFY(describeFiles(*byKey.store).isEmpty());
        QVERIFY(QTest::qWaitForWindowExposed(byKey.screen.get()));
        // Keyboard focus and shortcuts depend on the active window. The other harness's window is
        // open as well, so this one is brought to the front before the key is sent.
        byKey.screen->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(byKey.screen.get()));
        byKey.clipboard.text = t(mixedText);
        QTest::keyClick(byKey.screen.get(), Qt::Key_V, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(!byKey.notice().isEmpty(), 10000);
        QCOMPARE(describeFiles(*byKey.store), describeFiles(*byButton.store));
        QCOMPARE(byKey.notice(), byButton.notice());

        // From inside the list too.
        byKey.screen->treeView()->listView()->setFocus(Qt::TabFocusReason);
        // The clipboard still holds the same text and its courses are now listed, so a second
        // import has to ask about a duplicate. The dialog's appearance proves that the key worked
        // while the list had the focus.
        QTest::keyClick(byKey.screen->treeView()->listView(), Qt::Key_V, Qt::ControlModifier);
        DuplicateCourseDialog* question = nullptr;
        // The assignment is part of the polled expression: the search is repeated until the dialog
        // exists as a descendant of the screen.
        QTRY_VERIFY((question = byKey.screen->findChild<DuplicateCourseDialog*>()) != nullptr);
        question->reject();
    }

    void dropOfMixedText_importsExactlyTheLinksTheClipboardWould_data()
    {
        // `text` goes to the button's clipboard and also into the drop. `uris` is the URL list
        // that the drop carries beside the text, empty for a program that supplies text alone.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("uris");
        QTest::newRow("text from an editor") << mixedText << QStringList();
        QTest::newRow("a link from a browser") << "https://dl.example/1-TAG/01-intro/01-welcome.mp4"
                                              << QStringList{"https://dl.example/1-TAG/01-intro/01-welcome.mp4"};
        // A browser copies a link percent-encoded; its URL list holds the same address, which
        // reads decoded: one row either way.
        const QString persian = "https://dl.example/1-TAG/%D8%AF%D8%B1%D8%B3/%D8%A7%D9%88%D9%84.mp4";
        QTest::newRow("a Persian link from a browser") << persian << QStringList{persian};
        QTest::newRow("a Persian link, its text decoded")
            << QString::fromUtf8("https://dl.example/1-TAG/درس/اول.mp4") << QStringList{persian};
        const QString spaced = "https://dl.example/1-TAG/01-intro/a%20b.mp4";
        QTest::newRow("a link with a space from a browser") << spaced << QStringList{spaced};
        QTest::newRow("a link with a space, its text decoded")
            << "https://dl.example/1-TAG/01-intro/a b.mp4" << QStringList{spaced};
        QTest::newRow("a link in a sentence") << "see https://dl.example/1-TAG/01-intro/a%20b.mp4 first"
                                             << QStringList{spaced};
        QTest::newRow("nothing usable") << "just some words\nand more" << QStringList();
    }
    void dropOfMixedText_importsExactlyTheLinksTheClipboardWould()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, uris);
        ScreenHarness byButton;
        ScreenHarness byDrop;
        QVERIFY(QTest::qWaitForWindowExposed(byButton.screen.get()));
        byButton.clipboard.text = t(text);
        QTest::mouseClick(byButton.screen->topActionBar()->importButton(), Qt::LeftButton);
        // The import's notice: it has ended (the disk is asked off the window's thread).
        QTRY_VERIFY_WITH_TIMEOUT(!byButton.notice().isEmpty(), 10000);

        QVERIFY(describeFiles(*byDrop.store).isEmpty());
        QVERIFY(QTest::qWaitForWindowExposed(byDrop.screen.get()));
        auto* data = new QMimeData;
        data->setText(t(text));
        QList<QUrl> urls;
        for (const QString& uri : uris)
            urls.append(QUrl(t(uri)));
        data->setUrls(urls);
        data->setText(t(text));
        byDrop.drop(data);
        QTRY_VERIFY_WITH_TIMEOUT(!byDrop.notice().isEmpty(), 10000);
        QCOMPARE(describeFiles(*byDrop.store), describeFiles(*byButton.store));
        // In the row with nothing usable both lists are empty and equal whatever happened, so
        // there the notice is what shows that the two ways in behave alike.
        QCOMPARE(byDrop.notice(), byButton.notice());
        delete data;
    }

    void dropOfAListedCourse_asksTheSameQuestion()
    {
        ScreenHarness h;
        QVERIFY(QTest::qWaitForWindowExposed(h.screen.get()));
        h.import({"https://dl.example/1-TAG/a.mp4"});
        QMimeData data;
        data.setText(t("https://dl.example/1-TAG/a.mp4"));
        h.drop(&data);
        DuplicateCourseDialog* question = nullptr;
        QTRY_VERIFY((question = h.screen->findChild<DuplicateCourseDialog*>()) != nullptr);
        QCOMPARE(question->courseName(), t("1-TAG"));
        question->reject();
        // Refusing the only course leaves nothing to add, so the import ends with the notice that
        // no valid link was found. It speaks of the clipboard even though the text was dropped.
        QTRY_COMPARE(h.notice(), QStringLiteral("لینک معتبری در Clipboard پیدا نشد"));
        QCOMPARE(describeFiles(*h.store), QStringList{t("1-TAG/a.mp4=queued")});
    }

    void dropOfLocalFiles_isNotAnImport()
    {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.mp4"))});
        QCOMPARE(HomeScreen::droppedText(data), QString());
    }

    void tab_reachesEveryButtonOfTheBars()
    {
        ScreenHarness h;
        QVERIFY(QTest::qWaitForWindowExposed(h.screen.get()));
        // Tab passes over disabled widgets, so a course is listed first to give the list a row and
        // the bottom bar something to act on.
        h.import({"https://dl.example/1-TAG/a.mp4"});
        h.screen->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(h.screen.get()));
        TopActionBar* top = h.screen->topActionBar();
        BottomActionBar* bottom = h.screen->bottomActionBar();
        const QList<QWidget*> wanted{top->importButton(),
                                     top->folderButton(),
                                     top->concurrencyControl()->decreaseButton(),
                                     top->concurrencyControl()->increaseButton(),
                                     h.screen->treeView()->listView(),
                                     bottom->primaryButton(),
                                     bottom->clearButton()};
        top->importButton()->setFocus(Qt::TabFocusReason);
        QList<QWidget*> reached;
        // The focus is read before Tab is pressed, so the import button counts as the first stop.
        // Twelve rounds for seven wanted widgets leave room for five other stops and end the loop
        // if Tab runs in a circle.
        for (int i = 0; i < 12 && reached.size() < wanted.size(); ++i) {
            QWidget* focus = QApplication::focusWidget();
            if (wanted.contains(focus) && !reached.contains(focus))
                reached.append(focus);
            QTest::keyClick(focus, Qt::Key_Tab);
        }
        // Widgets were appended in the order they were met, so this checks the Tab order as well
        // as the reach.
        QCOMPARE(reached, wanted);
    }

    void finishedCourse_isAnnounced_onlyWhileTheWindowIsNotInFront()
    {
        ScreenHarness h;
        QStringList shown;
        auto notifier = std::make_unique<RecordingNotifier>();
        notifier->shown = &shown;
        h.screen->setDesktopNotifier(std::move(notifier));
        h.import({"https://dl.example/1-TAG/a.mp4", "https://dl.example/2-TAG/b.mp4"});
        QVERIFY(QTest::qWaitForWindowExposed(h.screen.get()));
        h.screen->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(h.screen.get()));
        QVERIFY(h.screen->userIsLooking());

        // Finishes a file without a transfer: sets its status, reports the change to the store,
        // then moves the test's clock on by 200 for work that waits on it. Each course here has a
        // single file, so finishing the file finishes the course.
        const auto complete = [&h](const char* path) {
            DownloadNode* n = findNode(*h.store, t(path));
            n->status = S::completed;
            DownloadStoreTestAccess::nodeChanged(*h.store, *n);
            h.time.advance(200);
        };
        complete("1-TAG/a.mp4");
        QCOMPARE(shown, QStringList{});

        h.screen->hide();
        QVERIFY(!h.screen->userIsLooking());
        complete("2-TAG/b.mp4");
        // Only the second course is in the list, so the first one, finished while the window was
        // in front, is not announced late when the window goes away.
        QCOMPARE(shown, QStringList{CompletionWatcher::courseTitle() + u'|' + CompletionWatcher::courseMessage(t("2-TAG"))});
    }


    // Saves the row's context menu and a tooltip with the time left over the screen.
    void renderForReview()
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("set VELMORA_SCREENSHOT_DIR to save screenshots");
        QDir().mkpath(dir);
        ScreenHarness h;
        h.screen->resize(1100, 720);
        QVERIFY(QTest::qWaitForWindowExposed(h.screen.get()));
        QStringList links;
        for (const char* f : {"01-intro/01-welcome.mp4", "01-intro/01-welcome.fa.srt", "01-intro/02-setup.mp4",
                              "01-intro/slides.pdf", "02-hooks/03-state.mp4", "02-hooks/04-effects.mp4"})
            links.append(t(QStringLiteral("https://dl.example/1-TAG/")) + QString::fromUtf8(f));
        h.import(links);
        for (const auto& root : h.store->courses()) {
            // Expands the course and its direct children. That is deep enough because each link
            // has exactly one folder between the course and the file.
            for (DownloadNode* folder : QList<DownloadNode*>{root.get()} + [&] {
                     QList<DownloadNode*> out;
                     for (const auto& c : root->children)
                         out.append(c.get());
                     return out;
                 }())
                folder->isExpanded = true;
        }
        DownloadNode* done = findNode(*h.store, t("1-TAG/01-intro/01-welcome.mp4"));
        writeBytes(*done->savePath, QByteArray(4096, 'x'));
        done->status = S::completed;
        done->progress = 1;
        done->totalBytes = done->receivedBytes = 48 * 1024 * 1024;
        DownloadNode* running = findNode(*h.store, t("1-TAG/01-intro/02-setup.mp4"));
        running->status = S::downloading;
        running->totalBytes = 182 * 1024 * 1024;
        // Received bytes grow by 700 KiB per half second, which agrees with the speed of 1400 KiB
        // per second set below. The last step stands at 61 MiB + 8400 KiB, about 69.2 of 182 MiB,
        // or 38 percent.
        for (int i = 0; i <= 12; ++i) {
            running->receivedBytes = qint64(i) * 700 * 1024 + 61 * 1024 * 1024;
            running->progress = double(running->receivedBytes) / double(running->totalBytes);
            running->speed = 1400 * 1024;
            h.store->notifyListeners();
            h.time.advance(500);
        }
        QTest::qWait(50);
        QListView* list = h.screen->treeView()->listView();
        // Finds the node's row in the model and returns the middle of its drawn part in viewport
        // coordinates, leaving out the gap that belongs to the item's rectangle. A node without a
        // row, as in a collapsed folder, gives a null point.
        const auto centreOf = [&](const DownloadNode* node) {
            for (int i = 0; i < h.screen->treeView()->model()->rowCount(); ++i) {
                if (h.screen->treeView()->model()->row(i).node == node) {
                    const QModelIndex index = h.screen->treeView()->model()->index(i);
                    return TreeRows::rowRect(list->visualRect(index), index.data(DownloadTreeModel::GapRole).toInt()).center();
                }
            }
            return QPoint();
        };
        // The screen with a popup drawn where it stands.
        const auto shot = [&](QWidget* popup, const QString& name) {
            // A popup is a window of its own and is missing from the screen's picture. It is
            // grabbed separately and painted at the difference between the two global positions.
            QPixmap picture = h.screen->grab();
            QPainter painter(&picture);
            painter.drawPixmap(popup->mapToGlobal(QPoint(0, 0)) - h.screen->mapToGlobal(QPoint(0, 0)), popup->grab());
            painter.end();
            QVERIFY(picture.save(dir + u'/' + name));
        };

        const QPoint menuAt = centreOf(done) + QPoint(-120, 0);
        // Item views take mouse-related events on their viewport, so the event goes there with the
        // same point in viewport and in global coordinates.
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, menuAt, list->viewport()->mapToGlobal(menuAt));
        QApplication::sendEvent(list->viewport(), &menuEvent);
        QMenu* menu = h.screen->treeView()->contextMenu();
        QVERIFY(menu);
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QTest::qWait(50);
        shot(menu, QStringLiteral("row-context-menu.png"));
        menu->close();

        const QPoint tipAt = centreOf(running) + QPoint(-150, 0);
        QHelpEvent help(QEvent::ToolTip, tipAt, list->viewport()->mapToGlobal(tipAt));
        QApplication::sendEvent(list->viewport(), &help);
        QWidget* tip = nullptr;
        // Qt's tooltip label is a private class, so it is looked up by class name among the
        // visible top-level windows, again and again until it has appeared.
        QTRY_VERIFY([&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->inherits("QTipLabel") && w->isVisible())
                    tip = w;
            }
            return tip != nullptr;
        }());
        QTest::qWait(50);
        shot(tip, QStringLiteral("row-tooltip.png"));
    }
};

// Creates the QApplication that widgets need. The .moc file has to be included because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestHomeScreenInput)
#include "tst_home_screen_input.moc"
