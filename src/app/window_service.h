#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>

class QAction;
class QMenu;
class QWidget;

// The program's desktop behaviour: the main window's size, place and title, closing into the
// tray, and the tray icon with its menu. One object per process, made on first use (after the
// QApplication), destroyed with the application.
class WindowService final : public QObject
{
    Q_OBJECT

public:
    static WindowService& instance();

    // Sets the window up and the tray icon; only the first call does anything. With
    // `startMinimized` the window stays hidden in the tray (minimised when there is no tray).
    // From then on an application quit (QEvent::Quit: the session ends, QCoreApplication::quit)
    // ends the program like "exit".
    void initialize(bool startMinimized);
    // Shows the window as the active one, restored if minimised, and gives it the keyboard.
    void showAndFocus();

    // Handlers of the window's close request and of the tray's events. Closing hides the window
    // into the tray; without a tray it ends the program like "exit".
    void onWindowClose();
    void onTrayIconMouseDown();
    void onTrayIconRightMouseDown();
    void onTrayMenuItemClick(const QString& key);
    // Ends the program as the tray's exit does: the window closes, the tray goes, then the quit.
    void exitProgram() { _exitCompletely(); }

    // The main window; its content is whatever the application puts there.
    QMainWindow* window() const { return _window; }
    void setCentralWidget(QWidget* widget);

    QSystemTrayIcon* trayIcon() const { return _tray; }
    QMenu* trayMenu() const { return _trayMenu; }
    bool isInitialized() const { return _initialized; }

    // Whether the desktop shows tray icons; asked at each close. Replaceable for tests.
    std::function<bool()> trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // Ends the event loop after "exit"; replaceable for tests.
    std::function<void()> quitApplication;

    static constexpr int initialWidth = 1100;
    static constexpr int initialHeight = 720;
    static constexpr int minimumWidth = 720;
    static constexpr int minimumHeight = 480;

Q_SIGNALS:
    // The program ends: "خروج کامل", a close without a tray or an application quit; the tray
    // is gone and the window closed.
    void exitRequested();
    // "تنظیمات" was chosen in the tray menu.
    void settingsRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit WindowService(QObject* parent);
    ~WindowService() override;

    void _setupTray();
    void _exitCompletely();
    void _onTrayActivated(QSystemTrayIcon::ActivationReason reason);

    bool _initialized = false;
    bool _preventClose = false;
    bool _exiting = false;
    QPointer<QMainWindow> _window;
    // The window's address, compared with event targets (never dereferenced).
    const QObject* _windowObject = nullptr;
    QSystemTrayIcon* _tray = nullptr;
    QMenu* _trayMenu = nullptr;
};
