/*
 * Opens the alert dialogs over a real window and checks their texts, their layout and how they
 * answer. Tests go through open(), which maps a Kind to the matching static call and hooks up a
 * callback that writes into an Opened record; the test then clicks, types, closes or hides and
 * reads that record. A fresh window is made before each test row and deleted after it, together
 * with dialogs waiting for deferred deletion. The last test compares nothing and saves pictures
 * when an environment variable asks for them.
 */
#include "theme/app_theme.h"
#include "widgets/clear_confirm_dialog.h"
#include "widgets/duplicate_course_dialog.h"
#include "widgets/expired_links_dialog.h"
#include "widgets/normal_file_duplicate_dialog.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <optional>

namespace {

// One value for each static call that open() can make. The first four are questions with a yes or
// no; the two Expired kinds are notices with a single button.
enum class Kind { DuplicateCourse, NormalFiles, Clear, DeleteItem, ExpiredLinks, ExpiredFile };

// The run of 96 equal letters offers no place for a normal line break, so the body has to break
// inside the word.
const QString kLongName = QStringLiteral("Advanced-Systems-Design-")
                          + QString(96, QLatin1Char('x'));   // 120 characters, no spaces

// What one dialog reported. The callback holds a reference to this record, so it must outlive the
// answer: each test closes its dialog or destroys the window before the record goes out of scope.
struct Opened
{
    // Turns null when the dialog is deleted, which lets a test wait for the dialog to clean up
    // after itself.
    QPointer<AlertDialog> dialog;
    // Empty until the callback runs, so "no answer yet" differs from a "no".
    std::optional<bool> answer;
    // Counts the callbacks, so that a second answer from the same dialog is noticed.
    int calls = 0;
    // Taken inside the callback: true only if the dialog still exists and is already hidden at
    // that moment.
    bool hiddenWhenAnswered = false;
};

// Opens one dialog of `kind` over `context` and records how it answers.
AlertDialog* open(Kind kind, const QString& argument, QWidget* context, Opened& record)
{
    // Shared by all kinds. record.dialog is filled only after the static call returns, so an
    // answer given during that call would leave hiddenWhenAnswered false.
    auto onAnswer = [&record](bool yes) {
        ++record.calls;
        record.answer = yes;
        record.hiddenWhenAnswered = record.dialog && !record.dialog->isVisible();
    };
    AlertDialog* dialog = nullptr;
    switch (kind) {
    case Kind::DuplicateCourse:
        dialog = DuplicateCourseDialog::ask(context, argument, onAnswer);
        break;
    case Kind::NormalFiles:
        // Here the argument is a number in text form, while the other kinds take it as a name or
        // ignore it. That is why one table column serves them all.
        dialog = NormalFileDuplicateDialog::ask(context, argument.toInt(), onAnswer);
        break;
    case Kind::Clear:
        dialog = ClearConfirmDialog::ask(context, onAnswer);
        break;
    case Kind::DeleteItem:
        dialog = DeleteItemConfirmDialog::ask(context, onAnswer);
        break;
    case Kind::ExpiredLinks:
        // The notice has no answer; report its closing as a "yes" so that the table can see it.
        dialog = ExpiredLinksDialog::present(context, argument, [onAnswer] { onAnswer(true); });
        break;
    case Kind::ExpiredFile:
        dialog = ExpiredLinksDialog::presentForFile(context, argument, [onAnswer] { onAnswer(true); });
        break;
    }
    // Must follow the switch and come before the test sends any input, because the callback reads
    // this pointer.
    record.dialog = dialog;
    return dialog;
}

// Removes the invisible Unicode direction isolates U+2066 to U+2069, so that expected texts can be
// written without them. The text is taken by value, and the caller's string stays as it is.
QString visibleText(QString text)
{
    for (char16_t mark : {u'\u2066', u'\u2067', u'\u2068', u'\u2069'})
        text.remove(QChar(mark));
    return text;
}

} // namespace

// Needed to keep a Kind in a table column; it has to stand outside the namespace that holds the
// enum.
Q_DECLARE_METATYPE(Kind)

class TestDialogs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void showsItsTextsAndButtons_data();
    void showsItsTextsAndButtons();
    void answersOnceAfterClosing_data();
    void answersOnceAfterClosing();
    void opensModallyWithoutWaiting();
    void buttonsStandInReadingOrderFromTheRight();
    void longCourseNameIsShownWholeAndWrapped();
    void screenReadersGetTheVisibleTexts();
    void twoExpiredCoursesOpenTwoNotices();
    void waitsForAWindowInTheTray();
    void goesToTheTrayWithItsWindow();
    void destroyedWindowAnswersNo();
    void renderForReview();

private:
    // Made by init() and deleted by cleanup(). A test that deletes it earlier must set it to null.
    QWidget* _window = nullptr;
};

void TestDialogs::initTestCase()
{
    AppTheme::apply(*qApp);
}

// Runs before each data row, so no dialog or focus carries over from the row before. The window
// must be exposed before a dialog opens over it, since tests check visibility and keyboard focus.
void TestDialogs::init()
{
    _window = new QWidget;
    _window->setWindowTitle(QStringLiteral("ولمورا"));
    _window->resize(1100, 720);
    _window->show();
    QVERIFY(QTest::qWaitForWindowExposed(_window));
}

void TestDialogs::cleanup()
{
    // Deleting null does nothing, which destroyedWindowAnswersNo() relies on after it has deleted
    // the window itself.
    delete _window;
    _window = nullptr;
    // Dialogs delete themselves later; let them go before the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestDialogs::showsItsTextsAndButtons_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("buttons");

    // The order matters: the safe choice is first, and the tests address the buttons by this
    // index.
    const QStringList addOrCancel{QStringLiteral("انصراف"), QStringLiteral("اضافه شود")};
    QTest::newRow("duplicate course")
        << Kind::DuplicateCourse << QStringLiteral("React Basics (2024)")
        << QStringLiteral("دوره از قبل وجود دارد")
        << QStringLiteral("دوره «React Basics (2024)» از قبل در لیست یا مسیر دانلود وجود دارد.\n"
                          "به هر حال اضافه شود؟")
        << addOrCancel;
    // The same sentence around a right-to-left name; only the invisible marks, which visibleText()
    // strips, may differ from the expected text.
    QTest::newRow("duplicate course with a Persian name")
        << Kind::DuplicateCourse << QStringLiteral("آموزش جامع پایتون")
        << QStringLiteral("دوره از قبل وجود دارد")
        << QStringLiteral("دوره «آموزش جامع پایتون» از قبل در لیست یا مسیر دانلود وجود دارد.\n"
                          "به هر حال اضافه شود؟")
        << addOrCancel;
    // A count of 1 gives a sentence without a number, while 2 in the next row puts the number
    // first and uses the plural.
    QTest::newRow("one repeated normal file is singular")
        << Kind::NormalFiles << QStringLiteral("1") << QStringLiteral("فایل تکراری")
        << QStringLiteral("قبلاً دانلودش کردید!\nبه‌عنوان فایل جدید اضافه شود؟") << addOrCancel;
    QTest::newRow("two repeated normal files start with the count")
        << Kind::NormalFiles << QStringLiteral("2") << QStringLiteral("فایل تکراری")
        << QStringLiteral("2 مورد از لینک‌ها را قبلاً دانلود کردید\nبه‌عنوان فایل جدید اضافه شوند؟")
        << addOrCancel;
    QTest::newRow("clear the list")
        << Kind::Clear << QString() << QStringLiteral("لیست دانلود را پاکسازی می‌کنید؟")
        << QStringLiteral("همه‌ی موارد از این لیست حذف می‌شوند. فایل‌های نیمه‌کاره از دستگاه هم "
                          "حذف می‌شوند، اما فایل‌های تکمیل‌شده روی دستگاه دست‌نخورده باقی "
                          "می‌مانند.")
        << QStringList{QStringLiteral("انصراف"), QStringLiteral("پاکسازی")};
    QTest::newRow("delete one item")
        << Kind::DeleteItem << QString() << QStringLiteral("این مورد را حذف می‌کنید؟")
        << QStringLiteral("اگر دانلود این مورد کامل نشده باشد، فایل نیمه‌کاره‌اش نیز از دستگاه "
                          "حذف خواهد شد. اگر قبلاً تکمیل شده باشد، فقط از این لیست حذف می‌شود و "
                          "خود فایل روی دستگاه دست‌نخورده می‌ماند.")
        << QStringList{QStringLiteral("انصراف"), QStringLiteral("حذف")};
    QTest::newRow("expired links")
        << Kind::ExpiredLinks << QStringLiteral("Docker و Kubernetes")
        << QStringLiteral("لینک‌ها منقضی شدند")
        << QStringLiteral("لینک‌های دوره «Docker و Kubernetes» منقضی شده‌اند. لطفاً دوباره کپی و "
                          "وارد کنید.\n\nموارد ناتمام این دوره از لیست حذف شدند؛ فایل‌های "
                          "تکمیل‌شده/ازقبل‌موجود دست‌نخورده باقی ماندند.")
        << QStringList{QStringLiteral("متوجه شدم")};
    // Goes through presentForFile(), whose text speaks of this one file and not of a whole course.
    QTest::newRow("expired link of a file outside any course")
        << Kind::ExpiredFile << QStringLiteral("report.pdf") << QStringLiteral("لینک منقضی شد")
        << QStringLiteral("لینک فایل «report.pdf» منقضی شده است. لطفاً دوباره کپی و وارد کنید.\n\n"
                          "فقط همین فایل ناتمام از لیست حذف شد؛ دانلودهای دیگر دست‌نخورده باقی ماندند.")
        << QStringList{QStringLiteral("متوجه شدم")};
}

void TestDialogs::showsItsTextsAndButtons()
{
    QFETCH(Kind, kind);
    QFETCH(QString, argument);
    QFETCH(QString, title);
    QFETCH(QString, body);
    QFETCH(QStringList, buttons);

    Opened record;
    AlertDialog* dialog = open(kind, argument, _window, record);
    // The texts are checked twice: first as the dialog reports them, then as its labels hold them,
    // so the two cannot drift apart.
    QCOMPARE(visibleText(dialog->title()), title);
    QCOMPARE(visibleText(dialog->body()), body);
    // What is on screen: the labels' texts.
    const auto* titleLabel = dialog->findChild<QLabel*>(QStringLiteral("velmoraDialogTitle"));
    QVERIFY(titleLabel && titleLabel->isVisible());
    // Compared without visibleText(), so the title label must carry no direction marks.
    QCOMPARE(titleLabel->text(), title);
    const auto* bodyLabel = dialog->findChild<QLabel*>(QStringLiteral("velmoraDialogBody"));
    QVERIFY(bodyLabel && bodyLabel->isVisible());
    QTextDocument shown;
    // The body label's text is read as HTML. The document turns it back into plain text, with line
    // breaks as \n, so it can be compared with the same expected body.
    shown.setHtml(bodyLabel->text());
    QCOMPARE(visibleText(shown.toPlainText()), body);

    QStringList texts;
    // buttons() gives the reading order, so this checks the order as well as the words.
    for (QPushButton* button : dialog->buttons()) {
        QVERIFY(button->isVisible());
        texts.append(button->text());
    }
    QCOMPARE(texts, buttons);
    // Makes the dialog answer while the record still exists; the answer itself is of no interest
    // here.
    dialog->reject();
}

void TestDialogs::answersOnceAfterClosing_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("answer");

    const struct
    {
        Kind kind;
        const char* name;
    } questions[] = {{Kind::DuplicateCourse, "duplicate course"},
                     {Kind::NormalFiles, "normal files"},
                     {Kind::Clear, "clear"},
                     {Kind::DeleteItem, "delete item"}};
    // Seven ways for each of the four questions give 28 rows; with the two notice rows below, the
    // test runs 30 times.
    for (const auto& q : questions) {
        QTest::addRow("%s: cancel button says no", q.name) << q.kind << "first button" << false;
        QTest::addRow("%s: second button says yes", q.name) << q.kind << "second button" << true;
        QTest::addRow("%s: Escape says no", q.name) << q.kind << "escape" << false;
        // Enter goes to the widget that has the focus when the dialog opens, so this row also
        // fixes the first button as the default.
        QTest::addRow("%s: Enter right away takes the safe choice", q.name)
            << q.kind << "enter" << false;
        QTest::addRow("%s: Tab then Enter says yes", q.name) << q.kind << "tab enter" << true;
        QTest::addRow("%s: closing the window says no", q.name) << q.kind << "close" << false;
        QTest::addRow("%s: a click beside the card says no", q.name)
            << q.kind << "click outside" << false;
    }
    // A notice cannot say no. open() reports its closing as true, so even Escape is expected to
    // give true here.
    QTest::newRow("expired links: its button closes it")
        << Kind::ExpiredLinks << "first button" << true;
    QTest::newRow("expired links: Escape closes it") << Kind::ExpiredLinks << "escape" << true;
}

void TestDialogs::answersOnceAfterClosing()
{
    QFETCH(Kind, kind);
    QFETCH(QString, way);
    QFETCH(bool, answer);

    Opened record;
    // "2" suits all the kinds in this table: a count for the normal files, a name for the course
    // dialogs, and unused by the other two.
    AlertDialog* dialog = open(kind, QStringLiteral("2"), _window, record);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // Opening alone must not answer; otherwise the count after the input would prove nothing.
    QCOMPARE(record.calls, 0);

    // Escape and the outside click are sent to the dialog itself. The dialog covers the whole
    // window, so its point (10, 10) lies beside the card in the middle.
    if (way == QLatin1String("first button"))
        QTest::mouseClick(dialog->buttons().at(0), Qt::LeftButton);
    else if (way == QLatin1String("second button"))
        QTest::mouseClick(dialog->buttons().at(1), Qt::LeftButton);
    else if (way == QLatin1String("escape"))
        QTest::keyClick(dialog, Qt::Key_Escape);
    else if (way == QLatin1String("enter"))
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    else if (way == QLatin1String("tab enter")) {
        // Tab moves the focus from the safe button to the second one. The focus widget is asked
        // for again on the next line, because Enter must reach the newly focused button.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    } else if (way == QLatin1String("close"))
        QVERIFY(dialog->close());
    else if (way == QLatin1String("click outside"))
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(10, 10));

    // No waiting before this check: the answer must have arrived by the time the input call
    // returns.
    QCOMPARE(record.calls, 1);
    // Reading the optional is valid here because the check above leaves the function unless the
    // callback has run.
    QCOMPARE(*record.answer, answer);
    QVERIFY(record.hiddenWhenAnswered);
    // The dialog cleans up after itself; nothing answers a second time.
    QTRY_VERIFY(record.dialog.isNull());
    // Checked again once the dialog is deleted, since its destruction must not count as a further
    // "no".
    QCOMPARE(record.calls, 1);
}

void TestDialogs::opensModallyWithoutWaiting()
{
    Opened record;
    // ask() returns while the dialog is open: the caller's code goes on, the answer comes later.
    AlertDialog* dialog = open(Kind::Clear, QString(), _window, record);
    QVERIFY(dialog->isVisible());
    QCOMPARE(record.calls, 0);
    QVERIFY(dialog->isModal());
    // Window modality blocks the dialog's own window and that window's parents, not all windows of
    // the application.
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(QApplication::activeModalWidget(), dialog);
    // It dims the whole window it belongs to.
    QCOMPARE(dialog->geometry(), QRect(_window->mapToGlobal(QPoint(0, 0)), _window->size()));
    QTest::keyClick(dialog, Qt::Key_Escape);
    QCOMPARE(record.calls, 1);
}

void TestDialogs::buttonsStandInReadingOrderFromTheRight()
{
    Opened record;
    AlertDialog* dialog = open(Kind::DuplicateCourse, QStringLiteral("a"), _window, record);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    const QList<QPushButton*> buttons = dialog->buttons();
    QCOMPARE(buttons.size(), 2);
    // Both rectangles are mapped to the dialog, so they can be compared whichever widgets the
    // buttons are nested in.
    const QRect cancel(buttons[0]->mapTo(dialog, QPoint(0, 0)), buttons[0]->size());
    const QRect add(buttons[1]->mapTo(dialog, QPoint(0, 0)), buttons[1]->size());
    QCOMPARE(cancel.center().y(), add.center().y());
    // Right to left: "انصراف" first at the right, "اضافه شود" after it to its left.
    QVERIFY2(cancel.left() > add.right(), "cancel must stand right of add");
    // The row sits at the end of the card: the left edge in a right-to-left layout.
    const QWidget* card = dialog->findChild<QWidget*>(QStringLiteral("velmoraDialogCard"));
    // At most 32 px may lie between the outer button and the card's left edge, so a row centred in
    // the card or pushed to the right would fail.
    QVERIFY(add.left() - card->geometry().left() <= 32);
    // The safe choice has the keyboard.
    QCOMPARE(QApplication::focusWidget(), buttons[0]);
    dialog->reject();
}

void TestDialogs::longCourseNameIsShownWholeAndWrapped()
{
    Opened record;
    AlertDialog* dialog = open(Kind::DuplicateCourse, kLongName, _window, record);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    const auto* card = dialog->findChild<QWidget*>(QStringLiteral("velmoraDialogCard"));
    const auto* body = dialog->findChild<QLabel*>(QStringLiteral("velmoraDialogBody"));
    // The name must be in the body in full; a shortened name with dots would fail here.
    QVERIFY(visibleText(dialog->body()).contains(kLongName));
    // Inside the window, inside the card, and over several lines rather than cut.
    QVERIFY(dialog->rect().contains(card->geometry()));
    QVERIFY(card->rect().contains(body->geometry()));
    QVERIFY(card->width() <= 560);
    // Unwrapped, this body has two lines, as its text holds one line break. A height of at least
    // four lines therefore shows that the name itself was wrapped.
    QVERIFY(body->height() >= 4 * body->fontMetrics().height());
    // Tall enough for every wrapped line: the question at the end is not cut off.
    QVERIFY(body->heightForWidth(body->width()) <= body->height());
    dialog->reject();
}

void TestDialogs::screenReadersGetTheVisibleTexts()
{
    Opened record;
    AlertDialog* dialog = open(Kind::ExpiredLinks, QStringLiteral("Go Basics"), _window, record);
    // Asks for the interface a screen reader would get, so the checks cover what is announced and
    // not just the widgets' properties.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(dialog);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::Dialog);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("لینک‌ها منقضی شدند"));
    // Compared without visibleText(): direction marks around the course name in the description
    // would make this fail.
    QVERIFY(iface->text(QAccessible::Description).startsWith(QStringLiteral("لینک‌های دوره «Go Basics»")));

    QStringList texts;
    // A std::function, because the lambda has to call itself by name while it walks down the tree
    // of accessible children.
    const std::function<void(QAccessibleInterface*)> collect = [&](QAccessibleInterface* node) {
        texts.append(node->text(QAccessible::Name));
        for (int i = 0; i < node->childCount(); ++i)
            collect(node->child(i));
    };
    collect(iface);
    QVERIFY(texts.contains(QStringLiteral("متوجه شدم")));
    // Some node must carry the whole body as plain text, without markup or direction marks.
    QVERIFY(texts.contains(visibleText(dialog->body())));
    dialog->reject();
}

// Two notices over one window are independent: each has its own record, and closing one neither
// answers nor hides the other.
void TestDialogs::twoExpiredCoursesOpenTwoNotices()
{
    Opened first;
    Opened second;
    AlertDialog* a = open(Kind::ExpiredLinks, QStringLiteral("دوره اول"), _window, first);
    AlertDialog* b = open(Kind::ExpiredLinks, QStringLiteral("Second Course"), _window, second);
    QVERIFY(a->isVisible() && b->isVisible());
    QVERIFY(visibleText(a->body()).contains(QStringLiteral("«دوره اول»")));
    QVERIFY(visibleText(b->body()).contains(QStringLiteral("«Second Course»")));
    // The second notice was opened last, so it is the one closed first.
    QTest::mouseClick(b->buttons().at(0), Qt::LeftButton);
    QCOMPARE(second.calls, 1);
    QCOMPARE(first.calls, 0);
    QVERIFY(a->isVisible());
    QTest::mouseClick(a->buttons().at(0), Qt::LeftButton);
    QCOMPARE(first.calls, 1);
}

// A dialog asked for while its window is hidden exists but stays hidden, then appears as soon as
// the window is shown. The checks follow show() directly, so it may not depend on a later event.
void TestDialogs::waitsForAWindowInTheTray()
{
    _window->hide();
    Opened record;
    AlertDialog* dialog = open(Kind::ExpiredLinks, QStringLiteral("Go"), _window, record);
    QVERIFY(!dialog->isVisible());
    _window->show();
    QVERIFY(dialog->isVisible());
    QCOMPARE(QApplication::activeModalWidget(), dialog);
    // A dialog that was held back must still take input and answer once, like one opened in the
    // usual way.
    QTest::mouseClick(dialog->buttons().at(0), Qt::LeftButton);
    QCOMPARE(record.calls, 1);
}

// The reverse of the case above: an open dialog is hidden and shown with its window, and the
// question stays open meanwhile. The "yes" afterwards shows that the detour did not turn into a
// "no".
void TestDialogs::goesToTheTrayWithItsWindow()
{
    Opened record;
    AlertDialog* dialog = open(Kind::DeleteItem, QString(), _window, record);
    QVERIFY(dialog->isVisible());
    _window->hide();
    QVERIFY(!dialog->isVisible());
    QCOMPARE(record.calls, 0);   // hiding is no answer
    _window->show();
    QVERIFY(dialog->isVisible());
    QTest::mouseClick(dialog->buttons().at(1), Qt::LeftButton);
    QCOMPARE(record.calls, 1);
    QCOMPARE(*record.answer, true);
}

// Code that waits for an answer must get one even if the window goes away. The "no" has to arrive
// during the delete, as nothing processes events before the checks.
void TestDialogs::destroyedWindowAnswersNo()
{
    Opened record;
    open(Kind::DuplicateCourse, QStringLiteral("a"), _window, record);
    delete _window;
    // Keeps cleanup() from deleting the same window twice.
    _window = nullptr;
    QCOMPARE(record.calls, 1);
    QCOMPARE(*record.answer, false);
}

// Not a check: with VELMORA_SCREENSHOT_DIR set, saves each dialog over a window as a PNG, for
// people to look at (scripts/ui-screenshots.sh).
void TestDialogs::renderForReview()
{
    const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        QSKIP("set VELMORA_SCREENSHOT_DIR to save screenshots");
    // Creates missing parent folders as well, and succeeds if the folder is already there.
    QDir().mkpath(dir);
    const struct
    {
        Kind kind;
        QString argument;
        const char* file;
    } shots[] = {
        {Kind::DuplicateCourse, QStringLiteral("React Basics (2024)"), "dialog-duplicate-course"},
        {Kind::DuplicateCourse, kLongName, "dialog-duplicate-course-long-name"},
        {Kind::NormalFiles, QStringLiteral("1"), "dialog-normal-file-1"},
        {Kind::NormalFiles, QStringLiteral("12"), "dialog-normal-files-12"},
        {Kind::Clear, QString(), "dialog-clear"},
        {Kind::DeleteItem, QString(), "dialog-delete-item"},
        {Kind::ExpiredLinks, QStringLiteral("Docker و Kubernetes"), "dialog-expired-links"},
    };
    for (const auto& shot : shots) {
        // A new record for each picture; the reject() at the end of the round answers into it
        // before it goes out of scope.
        Opened record;
        AlertDialog* dialog = open(shot.kind, shot.argument, _window, record);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        // Grabs the window alone. The dialog is a window of its own and is painted over the
        // picture next, at (0, 0), because it covers exactly the same area.
        QPixmap image = _window->grab();
        {
            // The inner block ends the painter before the picture is saved.
            QPainter painter(&image);
            painter.drawPixmap(0, 0, dialog->grab());
        }
        const QString path = dir + QLatin1Char('/') + QLatin1String(shot.file);
        QVERIFY(image.save(path + QStringLiteral(".png")));
        // On a real display, also what the screen shows (window manager and compositing included).
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            // Gives the window manager time to draw the dialog before the whole screen is
            // captured.
            QTest::qWait(200);
            QVERIFY(dialog->screen()->grabWindow(0).save(path + QStringLiteral("-screen.png")));
        }
        dialog->reject();
    }
}

// Supplies main() with a QApplication, which widgets need, and runs the private slots as tests.
QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
