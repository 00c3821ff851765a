// The real folder dialog behind the store's picker: it opens over the window it is given, the
// window takes no clicks while it is open, and only one is open at a time.
#include "theme/app_theme.h"
#include "widgets/platform_pickers.h"

#include <QApplication>
#include <QFileDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

class TestFolderPicker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Qt's own dialog: the same on every desktop, and drivable here.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        AppTheme::apply(*qApp);
    }

    void pickerIsOverTheWindow_andOnlyOne()
    {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* button = new QPushButton(QStringLiteral("انتخاب مسیر"), &window);
        column->addWidget(button);
        window.resize(720, 480);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSignalSpy clicks(button, &QPushButton::clicked);

        DialogFolderPicker picker(&window);
        QList<std::optional<QString>> answers;
        picker.chooseFolder(QStringLiteral("انتخاب مسیر دانلود"),
                            [&answers](std::optional<QString> path) { answers.append(path); });
        auto* dialog = qobject_cast<QFileDialog*>(picker.openDialog());
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->parentWidget(), &window);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("انتخاب مسیر دانلود"));
        QVERIFY(dialog->isModal());
        QCOMPARE(QApplication::activeModalWidget(), dialog);

        // The window does not take the click (sent to the window, as the platform delivers it).
        const QPoint onButton = button->mapTo(&window, button->rect().center());
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, onButton);
        QCoreApplication::processEvents();
        QCOMPARE(clicks.size(), 0);

        // A second request opens nothing and chooses nothing.
        picker.chooseFolder(QStringLiteral("انتخاب مسیر دانلود"),
                            [&answers](std::optional<QString> path) { answers.append(path); });
        QCOMPARE(window.findChildren<QFileDialog*>().size(), 1);
        QCOMPARE(answers, QList<std::optional<QString>>{std::nullopt});

        // Cancelled: the first request ends without a folder, and the window is free again.
        dialog->reject();
        QCOMPARE(answers, (QList<std::optional<QString>>{std::nullopt, std::nullopt}));
        QTRY_VERIFY(!picker.openDialog());
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, onButton);
        QTRY_COMPARE(clicks.size(), 1);

        // The next request opens a picker again.
        picker.chooseFolder(QStringLiteral("انتخاب مسیر دانلود"),
                            [&answers](std::optional<QString> path) { answers.append(path); });
        QVERIFY(picker.openDialog());
        qobject_cast<QFileDialog*>(picker.openDialog())->reject();
        QCOMPARE(answers.size(), 3);
    }
};

QTEST_MAIN(TestFolderPicker)
#include "tst_folder_picker.moc"
