// Saves what an X display shows (all its windows) as a PNG: grab_screen OUT.png [WxH]
// With WxH only that much around the screen's centre is kept, where Velmora opens its window.
// A development tool for screenshots under Xvfb; run with QT_QPA_PLATFORM=xcb.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QScreen* screen = QGuiApplication::primaryScreen();
    QPixmap shot = screen->grabWindow(0);
    if (argc > 2) {
        const QStringList size = QString::fromLocal8Bit(argv[2]).split(QLatin1Char('x'));
        if (size.size() == 2) {
            const QSize crop(size[0].toInt(), size[1].toInt());
            const QRect area = screen->geometry();
            shot = shot.copy(QRect(QPoint(area.x() + (area.width() - crop.width()) / 2,
                                          area.y() + (area.height() - crop.height()) / 2),
                                   crop));
        }
    }
    return shot.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
