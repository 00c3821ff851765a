#include "app/window_service.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QScreen>

namespace {

const QString windowTitle = QStringLiteral("ولمورا");
const QString trayIconAsset = QStringLiteral(":/tray/tray_icon.ico");

} // namespace

WindowService& WindowService::instance()
{
    // Deleted while the QApplication ends, before it tears its widgets down.
    static WindowService* service = nullptr;
    if (!service) {
        service = new WindowService(nullptr);
        qAddPostRoutine([] {
            delete service;
            service = nullptr;
        });
    }
    return *service;
}

WindowService::WindowService(QObject* parent) : QObject(parent), _window(new QMainWindow)
{
    // The tray icon lives in a static library: its resources must be registered by hand.
    Q_INIT_RESOURCE(app);
    quitApplication = [] { QCoreApplication::exit(0); };
}

WindowService::~WindowService()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
    // The filter goes before the window's destruction begins: a half-destroyed window must
    // never reach it.
    if (_window) {
        _window->removeEventFilter(this);
        delete _window.data();
    }
    _windowObject = nullptr;
    delete _trayMenu;
}

void WindowService::setCentralWidget(QWidget* widget)
{
    _window->setCentralWidget(widget);
}

void WindowService::initialize(bool startMinimized)
{
    if (_initialized)
        return;
    _initialized = true;

    _windowObject = _window.data();
    _window->installEventFilter(this);
    // A quit of the application (the session ends, QCoreApplication::quit()) takes the same
    // clean way as "exit", whatever the close prevention would say.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);

    _window->resize(initialWidth, initialHeight);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        _window->move(area.x() + (area.width() - initialWidth) / 2, area.y() + (area.height() - initialHeight) / 2);
    }
    _window->setMinimumSize(minimumWidth, minimumHeight);
    _window->setWindowTitle(windowTitle);
    _window->setWindowIcon(QIcon(trayIconAsset));

    if (startMinimized) {
        // Without a tray a hidden window could never be reached again: start minimised.
        if (!trayAvailable())
            _window->showMinimized();
    } else {
        showAndFocus();
    }

    _preventClose = true;
    _setupTray();
}

void WindowService::_setupTray()
{
    _tray = new QSystemTrayIcon(this);
    connect(_tray, &QSystemTrayIcon::activated, this, &WindowService::_onTrayActivated);

    // Qt takes the icon straight from the bundled resources: no copy on disk is needed.
    const QIcon icon(trayIconAsset);
    if (!icon.isNull())
        _tray->setIcon(icon);

    _trayMenu = new QMenu;
    QAction* show = _trayMenu->addAction(QStringLiteral("نمایش ولمورا"));
    show->setData(QStringLiteral("show"));
    QAction* settings = _trayMenu->addAction(QStringLiteral("تنظیمات"));
    settings->setData(QStringLiteral("settings"));
    _trayMenu->addSeparator();
    QAction* exit = _trayMenu->addAction(QStringLiteral("خروج کامل"));
    exit->setData(QStringLiteral("exit"));
    connect(_trayMenu, &QMenu::triggered, this,
            [this](QAction* action) { onTrayMenuItemClick(action->data().toString()); });
    _tray->setContextMenu(_trayMenu);

    _tray->setToolTip(windowTitle);
    _tray->show();
}

void WindowService::_onTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger)
        onTrayIconMouseDown();
    else if (reason == QSystemTrayIcon::Context)
        onTrayIconRightMouseDown();
}

void WindowService::showAndFocus()
{
    if (!_window)
        return;
    if (_window->isMinimized())
        _window->setWindowState((_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    _window->show();
    _window->raise();
    _window->activateWindow();
    _window->setFocus(Qt::ActiveWindowFocusReason);
}

void WindowService::onWindowClose()
{
    // Hidden only when the tray can bring it back. Without a tray nothing could, so closing
    // ends the program the way programs without a tray icon end.
    if (trayAvailable() && _tray && _tray->isVisible())
        _window->hide();
    else
        _exitCompletely();
}

void WindowService::onTrayIconMouseDown()
{
    showAndFocus();
}

void WindowService::onTrayIconRightMouseDown()
{
    // The platform opens the context menu itself on most desktops; this covers the others.
    if (_trayMenu && !_trayMenu->isVisible() && _tray)
        _trayMenu->popup(_tray->geometry().isValid() ? _tray->geometry().center() : QCursor::pos());
}

void WindowService::onTrayMenuItemClick(const QString& key)
{
    if (key == QLatin1String("show"))
        showAndFocus();
    else if (key == QLatin1String("exit"))
        _exitCompletely();
    else if (key == QLatin1String("settings"))
        Q_EMIT settingsRequested();
}

void WindowService::_exitCompletely()
{
    if (_exiting)
        return;
    _exiting = true;
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
    if (_tray) {
        disconnect(_tray, nullptr, this, nullptr);
        _tray->hide();
    }
    if (_window) {
        _window->removeEventFilter(this);
        _preventClose = false;
        _window->close();
    }
    Q_EMIT exitRequested();
    if (quitApplication)
        quitApplication();
}

bool WindowService::eventFilter(QObject* watched, QEvent* event)
{
    // Plain addresses only: converting `_window` would read the object's type.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        event->accept();
        _exitCompletely();
        return true;
    }
    if (watched == _windowObject && event->type() == QEvent::Close && _preventClose) {
        onWindowClose();
        // Closing without a tray ends the program: the window may close as well.
        if (_exiting)
            return false;
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
