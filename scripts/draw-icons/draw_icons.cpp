// Draws the program's icon (an amber download arrow on a dark rounded square) at the desktop
// sizes and writes assets/icons/velmora-<size>.png and the tray's assets/tray/tray_icon.ico.
// Run once at development time: the results are committed.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

// Each size is drawn afresh from the same vector shapes rather than scaled down from one bitmap.
// The main function encodes each drawing as PNG in memory, writes those bytes to their own file
// and keeps them, so the ICO assembled afterwards embeds the same images. The first PNG that
// cannot be opened or fully written ends the run with status 1, leaving the files written before
// it.
static QImage draw(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes below use a 256-unit square; at size 16 the factor is 0.0625, so the 12-unit
    // border becomes 0.75 pixels wide.
    p.scale(size / 256.0, size / 256.0);
    const QColor amber(0xFF, 0xB7, 0x00);
    p.setPen(QPen(amber, 12));
    p.setBrush(QColor(0x1A, 0x1A, 0x1D));
    // The pen is centred on the outline: it covers 6 to 250 units, inside the canvas.
    p.drawRoundedRect(QRectF(12, 12, 232, 232), 52, 52);
    p.setPen(Qt::NoPen);
    p.setBrush(amber);
    p.drawRoundedRect(QRectF(106, 46, 44, 96), 10, 10);
    QPainterPath head;
    head.moveTo(60, 122);
    head.lineTo(196, 122);
    head.lineTo(128, 192);
    head.closeSubpath();
    p.drawPath(head);
    p.drawRoundedRect(QRectF(62, 204, 132, 18), 9, 9);
    return image;
}

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QString root = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(root + QStringLiteral("/assets/icons"));
    QDir().mkpath(root + QStringLiteral("/assets/tray"));
    QList<QByteArray> pngs;
    const QList<int> sizes{16, 24, 32, 48, 64, 128, 256};
    for (int size : sizes) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        draw(size).save(&buffer, "PNG");
        QFile file(root + QStringLiteral("/assets/icons/velmora-%1.png").arg(size));
        if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
            return 1;
        pngs.append(png);
    }
    // ICO with PNG-compressed entries: a 6-byte header, 16 bytes per entry, then the images.
    QByteArray ico;
    auto u16 = [&ico](quint16 v) { v = qToLittleEndian(v); ico.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [&ico](quint32 v) { v = qToLittleEndian(v); ico.append(reinterpret_cast<const char*>(&v), 4); };
    u16(0);
    u16(1);
    u16(quint16(sizes.size()));
    // The first image follows the header and all entries: 6 + 16 * 7 = 118.
    quint32 offset = quint32(6 + 16 * sizes.size());
    for (int i = 0; i < sizes.size(); ++i) {
        // Width and height have one byte each, so 256 does not fit and is stored as 0.
        ico.append(char(sizes[i] == 256 ? 0 : sizes[i]));
        ico.append(char(sizes[i] == 256 ? 0 : sizes[i]));
        ico.append(char(0));
        ico.append(char(0));
        u16(1);
        u16(32);
        u32(quint32(pngs[i].size()));
        u32(offset);
        offset += quint32(pngs[i].size());
    }
    // Same order as the entries, since their offsets were summed that way.
    for (const QByteArray& png : pngs)
        ico.append(png);
    QFile file(root + QStringLiteral("/assets/tray/tray_icon.ico"));
    return file.open(QIODevice::WriteOnly) && file.write(ico) == ico.size() ? 0 : 1;
}
