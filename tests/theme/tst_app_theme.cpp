/*
 * Checks the dark theme by what it really produces: resolved font faces, the application's
 * language and layout direction, and the colours of single pixels in rendered icons and grabbed
 * widgets. initTestCase() loads the fonts and applies the theme to the application once, and the
 * other tests build on that shared state. Each _data() function feeds its rows to the test of the
 * same name, which runs once per row. The last test saves pictures when an environment variable
 * asks for them.
 */
#include "theme/app_theme.h"
#include "theme/icons.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPushButton>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

class TestAppTheme : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void velmoraFamilyResolvesToTheBundledFace_data();
    void velmoraFamilyResolvesToTheBundledFace();
    void persianTextIsCoveredByTheFont();
    void applicationIsRightToLeftWithPersianStandardTexts();
    void iconsAreDrawnAtTheirDevicePixelSize_data();
    void iconsAreDrawnAtTheirDevicePixelSize();
    void disabledIconsUseTheDisabledColour();
    void buttonKindsTakeTheirColoursFromTheTheme();
    void scrollBarThumbHasRoundEnds_data();
    void scrollBarThumbHasRoundEnds();
    void renderForReview();
};

// Qt Test runs this before the other tests and skips them if it fails, so none of them runs with
// the fonts missing.
void TestAppTheme::initTestCase()
{
    QVERIFY(AppTheme::loadFonts());
    AppTheme::apply(*qApp);
}

void TestAppTheme::velmoraFamilyResolvesToTheBundledFace_data()
{
    QTest::addColumn<int>("weight");
    QTest::newRow("regular") << int(QFont::Normal);
    QTest::newRow("semi-bold") << int(QFont::DemiBold);
    QTest::newRow("bold") << int(QFont::Bold);
    QTest::newRow("extra-bold") << int(QFont::ExtraBold);
}

void TestAppTheme::velmoraFamilyResolvesToTheBundledFace()
{
    QFETCH(int, weight);
    // QFontInfo describes the font the system settled on, while the QFont itself would just repeat
    // the family and weight asked for.
    const QFontInfo info(AppTheme::dark().font(14, weight));
    QVERIFY2(info.family().startsWith(QLatin1String("Vazirmatn")), qPrintable(info.family()));
    // Each weight the screens use has a face of its own, not a synthesised or neighbouring one.
    QCOMPARE(info.weight(), weight);
}

void TestAppTheme::persianTextIsCoveredByTheFont()
{
    const QFontMetricsF metrics(AppTheme::dark().font(14));
    const QString text = QStringLiteral("لیست دانلود خالی است، پاکسازی، گ چ پ ژ ی ک \u200C ۱۲۳");
    // U+200C, the zero-width non-joiner, is let through because it has no visible shape of its
    // own. Stepping by QChar is enough here, since each character of the text fits in one UTF-16
    // unit.
    for (QChar c : text)
        QVERIFY2(metrics.inFont(c) || c == QChar(0x200C), qPrintable(QString(c)));
}

void TestAppTheme::applicationIsRightToLeftWithPersianStandardTexts()
{
    QCOMPARE(qApp->layoutDirection(), Qt::RightToLeft);
    QCOMPARE(QLocale().language(), QLocale::Persian);
    // Qt's own button texts come from the Persian catalogue.
    const QString cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
    // translate() returns the source text when it finds no translation, so getting "Cancel" back
    // means that the Persian one was not found.
    QVERIFY2(cancel != QLatin1String("Cancel"), qPrintable(cancel));
}

void TestAppTheme::iconsAreDrawnAtTheirDevicePixelSize_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::newRow("1x") << qreal(1.0);
    QTest::newRow("1.5x") << qreal(1.5);
    QTest::newRow("2x") << qreal(2.0);
}

void TestAppTheme::iconsAreDrawnAtTheirDevicePixelSize()
{
    QFETCH(qreal, ratio);
    const QColor red(0xFF, 0x5C, 0x5C);
    const QPixmap pixmap = QIcon(Icons::icon(Icon::Close, red)).pixmap(QSize(18, 18), ratio);
    QCOMPARE(pixmap.size(), QSize(qRound(18 * ratio), qRound(18 * ratio)));
    QCOMPARE(pixmap.devicePixelRatio(), ratio);
    // The × crosses the centre: the middle pixel is fully the icon's colour.
    const QImage image = pixmap.toImage();
    // Halving rounds down: at 1.5x the image is 27 px wide and 27 / 2 gives 13, the exact middle
    // of 0 to 26; at 2x, 36 / 2 gives 18, the pixel just past the centre.
    const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
    // rgb() leaves the alpha out, so opacity needs the check of its own below.
    QCOMPARE(middle.rgb(), red.rgb());
    QCOMPARE(middle.alpha(), 255);
    // ... and the corners stay clear.
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
}

void TestAppTheme::disabledIconsUseTheDisabledColour()
{
    const AppTheme theme = AppTheme::dark();
    const QImage image = Icons::icon(Icon::Minus, theme.text)
                             .pixmap(QSize(24, 24), 1.0, QIcon::Disabled)
                             .toImage();
    // The minus bar runs through the middle of the 24 px icon, so pixel 12, 12 lies on it. The
    // icon was given only its normal colour; the disabled one has to come from the theme.
    QCOMPARE(image.pixelColor(12, 12).rgb(), theme.disabledText.rgb());
}

void TestAppTheme::buttonKindsTakeTheirColoursFromTheTheme()
{
    const AppTheme theme = AppTheme::dark();
    QPushButton button(QStringLiteral("شروع"));
    AppTheme::setButtonKind(&button, AppTheme::ButtonKind::Filled);
    button.resize(120, 44);
    QImage image = button.grab().toImage();
    // A point near the edge, clear of the label and of the rounded corners.
    QCOMPARE(image.pixelColor(14, 22).rgb(), theme.accent.rgb());

    button.setEnabled(false);
    image = button.grab().toImage();
    QCOMPARE(image.pixelColor(14, 22).rgb(), theme.raisedSurface.rgb());
}

void TestAppTheme::scrollBarThumbHasRoundEnds_data()
{
    QTest::addColumn<int>("orientation");
    QTest::newRow("vertical") << int(Qt::Vertical);
    QTest::newRow("horizontal") << int(Qt::Horizontal);
}

// The thumb's corners have a radius of 8 px: on a 16 px bar its ends are half circles.
void TestAppTheme::scrollBarThumbHasRoundEnds()
{
    QFETCH(int, orientation);
    const AppTheme theme = AppTheme::dark();
    QWidget holder;
    // The application runs right to left, which would mirror the horizontal bar and put its start
    // at the right end; the checks below count from the left.
    holder.setLayoutDirection(Qt::LeftToRight);
    QScrollBar bar(Qt::Orientation(orientation), &holder);
    // With a range of 100 and a page step of 100 the thumb takes about 100 / (100 + 100), half of
    // the bar, and value 0 puts it at the start. Of 300 px that is roughly 150, so 20 px along
    // lies well clear of both ends.
    bar.setRange(0, 100);
    bar.setPageStep(100);
    bar.setValue(0);
    const bool vertical = orientation == Qt::Vertical;
    bar.resize(vertical ? bar.sizeHint().width() : 300, vertical ? 300 : bar.sizeHint().height());
    holder.resize(bar.size());
    QCOMPARE(vertical ? bar.width() : bar.height(), 16);
    const QImage image = bar.grab().toImage();
    // Along the thumb, 20 px from its start: full width of thumb colour.
    const auto at = [&](int across, int along) {
        return vertical ? image.pixelColor(across, along) : image.pixelColor(along, across);
    };
    QCOMPARE(at(1, 20).rgb(), theme.scrollThumb.rgb());
    QCOMPARE(at(14, 20).rgb(), theme.scrollThumb.rgb());
    // At its start the middle is thumb, the corners are not (a radius of 3 px would fill them).
    QCOMPARE(at(8, 1).rgb(), theme.scrollThumb.rgb());
    // The centre of pixel 1, 1 is at 1.5, 1.5. With a radius of 8 the arc is centred on 8, 8,
    // about 9.2 px away, so the pixel is outside; with a radius of 3 it would be about 2.1 px from
    // 3, 3 and inside.
    QVERIFY(at(1, 1).rgb() != theme.scrollThumb.rgb());
    QVERIFY(at(14, 1).rgb() != theme.scrollThumb.rgb());
}

// Not a check: with VELMORA_SCREENSHOT_DIR set, saves the theme's buttons, progress bars, a
// divider and every icon at 1x, 1.5x and 2x as PNG files, for people to look at.
void TestAppTheme::renderForReview()
{
    const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        QSKIP("set VELMORA_SCREENSHOT_DIR to save screenshots");
    QDir().mkpath(dir);
    const AppTheme theme = AppTheme::dark();

    QWidget sheet;
    sheet.setAutoFillBackground(true);
    auto* column = new QVBoxLayout(&sheet);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto* buttons = new QHBoxLayout;
    // The buttons have no parent yet; adding their row to the sheet's column further down makes
    // them children of the sheet, which deletes them at the end of the test.
    auto addButton = [&](const QString& text, AppTheme::ButtonKind kind, const QIcon& icon,
                         bool enabled) {
        auto* button = new QPushButton(icon, text);
        AppTheme::setButtonKind(button, kind);
        button->setIconSize(QSize(20, 20));
        button->setEnabled(enabled);
        buttons->addWidget(button);
    };
    addButton(QStringLiteral("شروع"), AppTheme::ButtonKind::Filled,
              Icons::icon(Icon::Play, theme.onAccent), true);
    addButton(QStringLiteral("توقف"), AppTheme::ButtonKind::Filled,
              Icons::icon(Icon::Pause, theme.onAccent, theme.disabledText), false);
    addButton(QStringLiteral("پاکسازی لیست"), AppTheme::ButtonKind::Outlined,
              Icons::icon(Icon::Delete, theme.danger), true);
    addButton(QStringLiteral("انصراف"), AppTheme::ButtonKind::Text, QIcon(), true);
    addButton(QStringLiteral("متوجه شدم"), AppTheme::ButtonKind::Raised, QIcon(), true);
    addButton(QStringLiteral("حذف"), AppTheme::ButtonKind::Danger, QIcon(), true);
    buttons->addStretch(1);
    column->addLayout(buttons);

    auto* divider = new QFrame;
    AppTheme::setDivider(divider);
    column->addWidget(divider);

    auto* progress = new QProgressBar;
    progress->setValue(42);
    column->addWidget(progress);

    auto* icons = new QLabel;
    const Icon all[] = {Icon::Play, Icon::Pause, Icon::Plus, Icon::Minus, Icon::Delete,
                        Icon::ChevronLeft, Icon::ChevronRight, Icon::ExpandMore, Icon::Schedule,
                        Icon::CheckCircle, Icon::PauseCircle, Icon::ErrorOutline, Icon::Close};
    const qreal ratios[] = {1.0, 1.5, 2.0};
    // 13 icons of 30 px plus an 8 px margin make 398, and 3 ratios make 90; doubled, the strip
    // holds 796 x 180 device pixels. With its ratio set to 2, the painter still works in the
    // undoubled units.
    QPixmap strip(QSize(int(std::size(all)) * 30 + 8, int(std::size(ratios)) * 30) * 2);
    strip.setDevicePixelRatio(2.0);
    strip.fill(theme.surface);
    {
        // The enclosing block ends the painter before the strip is handed to the label.
        QPainter painter(&strip);
        for (int r = 0; r < int(std::size(ratios)); ++r) {
            for (int i = 0; i < int(std::size(all)); ++i) {
                const QPixmap icon = Icons::pixmap(all[i], 18, theme.text, ratios[r]);
                painter.drawPixmap(QPointF(8 + i * 30, 6 + r * 30), icon);
            }
        }
    }
    icons->setPixmap(strip);
    column->addWidget(icons);

    sheet.resize(900, 260);
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    QVERIFY(sheet.grab().save(dir + QStringLiteral("/theme-components.png")));
    // The icons alone, four times larger, to judge their edges.
    QVERIFY(Icons::pixmap(Icon::CheckCircle, 64, theme.completed, 2.0)
                .save(dir + QStringLiteral("/icon-check-circle-64@2x.png")));
}

QTEST_MAIN(TestAppTheme)
#include "tst_app_theme.moc"
