#pragma once

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class ClipboardSource;
class DialogFolderPicker;
class DownloadStore;
class FolderPicker;
class QWidget;
class SystemTimeSource;
class TimeSource;

// The root of the user interface: it owns the one DownloadStore, made the first time a view asks
// for it, and ends it with itself.
class VelmoraApp final : public QObject
{
    Q_OBJECT

public:
    // The real clock, clipboard and folder dialog.
    explicit VelmoraApp(QObject* parent = nullptr);
    // Injected sources (tests); they must outlive the root.
    VelmoraApp(TimeSource& time, ClipboardSource& clipboard, FolderPicker& folderPicker,
               QObject* parent = nullptr);
    ~VelmoraApp() override;

    // The store, made on the first call.
    DownloadStore& store();
    bool hasStore() const { return _store != nullptr; }
    TimeSource& time() { return _time; }
    // The window the real folder dialog opens over (it is then the only one, and the window takes
    // no clicks meanwhile). Without it the dialog stands alone.
    void setDialogParent(QWidget* window);

    // The end of the program: stops the transfers (their partial files stay for the next
    // resume), writes the queue file once and disposes the store. Later calls do nothing.
    void shutdown();

private:
    std::unique_ptr<SystemTimeSource> _ownTime;
    std::unique_ptr<ClipboardSource> _ownClipboard;
    std::unique_ptr<DialogFolderPicker> _ownFolderPicker;
    TimeSource& _time;
    ClipboardSource& _clipboard;
    FolderPicker& _folderPicker;
    std::unique_ptr<DownloadStore> _store;
    bool _shutDown = false;
};

// Builds what the main window shows, given the root.
using CentralWidgetFactory = std::function<QWidget*(VelmoraApp&)>;

// True exactly when one whole argument is "--minimized".
bool hasStartMinimizedFlag(const QStringList& arguments);

// The whole program: toolkit, single-instance guard, window and tray, the user interface, and the
// clean end on "exit", SIGTERM, SIGINT, SIGHUP or the session's logout. Returns the exit status.
int runVelmora(int& argc, char** argv, const CentralWidgetFactory& createCentralWidget);
