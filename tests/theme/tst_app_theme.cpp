#include "theme/app_theme.h"
#include "theme/icons.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPushButton>
#include <QTest>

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
};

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
    const QFontInfo info(AppTheme::dark().font(14, weight));
    QVERIFY2(info.family().startsWith(QLatin1String("Vazirmatn")), qPrintable(info.family()));
    // Each weight the screens use has a face of its own, not a synthesised or neighbouring one.
    QCOMPARE(info.weight(), weight);
}

void TestAppTheme::persianTextIsCoveredByTheFont()
{
    const QFontMetricsF metrics(AppTheme::dark().font(14));
    const QString text = QStringLiteral("لیست دانلود خالی است، پاکسازی، گ چ پ ژ ی ک \u200C ۱۲۳");
    for (QChar c : text)
        QVERIFY2(metrics.inFont(c) || c == QChar(0x200C), qPrintable(QString(c)));
}

void TestAppTheme::applicationIsRightToLeftWithPersianStandardTexts()
{
    QCOMPARE(qApp->layoutDirection(), Qt::RightToLeft);
    QCOMPARE(QLocale().language(), QLocale::Persian);
    // Qt's own button texts come from the Persian catalogue.
    const QString cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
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
    const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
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

QTEST_MAIN(TestAppTheme)
#include "tst_app_theme.moc"
