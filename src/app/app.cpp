#include "app/app.h"

#include "app/command_line.h"
#include "app/link_inbox.h"
#include "app/run_controls.h"
#include "app/single_instance.h"
#include "app/window_service.h"
#include "platform/clipboard_source.h"
#include "screens/home_screen.h"
#include "state/download_store.h"
#include "platform/folder_picker.h"
#include "theme/app_theme.h"
#include "utils/allocator_tuning.h"
#include "utils/free_space.h"
#include "utils/time_source.h"
#include "widgets/platform_pickers.h"
#include "widgets/popup_accessibility.h"

#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {


// SIGTERM, SIGINT and SIGHUP end the event loop like "exit" does, so that the queue file is
// written. The handler only writes a byte into a socket pair; the loop reads it.
int quitSignalFds[2] = {-1, -1};

void onQuitSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(quitSignalFds[0], &byte, 1);
}

void installQuitSignals(QObject* context)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, quitSignalFds) != 0)
        return;
    auto* notifier = new QSocketNotifier(quitSignalFds[1], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(quitSignalFds[1], &byte, 1);
        notifier->setEnabled(false);
        QCoreApplication::exit(0);
    });
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// Ends the process if the last save hangs (a stuck disk): quitting stays prompt.
class ShutdownWatchdog
{
public:
    explicit ShutdownWatchdog(std::chrono::milliseconds limit)
        : _thread([this, limit] {
              std::unique_lock lock(_mutex);
              if (!_done.wait_for(lock, limit, [this] { return _finished; })) {
                  std::fputs("Velmora: saving at exit took too long; ending without it.\n", stderr);
                  std::_Exit(1);
              }
          })
    {
    }
    ~ShutdownWatchdog()
    {
        {
            std::lock_guard lock(_mutex);
            _finished = true;
        }
        _done.notify_one();
        _thread.join();
    }

private:
    std::mutex _mutex;
    std::condition_variable _done;
    bool _finished = false;
    std::thread _thread;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented builds run many times slower, their last save too.
constexpr std::chrono::milliseconds shutdownLimit{90000};
#else
constexpr std::chrono::milliseconds shutdownLimit{10000};
#endif

} // namespace

VelmoraApp::VelmoraApp(QObject* parent)
    : QObject(parent),
      _ownTime(std::make_unique<SystemTimeSource>()),
      _ownClipboard(std::make_unique<SystemClipboardSource>()),
      _ownFolderPicker(std::make_unique<DialogFolderPicker>()),
      _time(*_ownTime),
      _clipboard(*_ownClipboard),
      _folderPicker(*_ownFolderPicker)
{
}

VelmoraApp::VelmoraApp(TimeSource& time, ClipboardSource& clipboard, FolderPicker& folderPicker, QObject* parent)
    : QObject(parent), _time(time), _clipboard(clipboard), _folderPicker(folderPicker)
{
}

VelmoraApp::~VelmoraApp()
{
    if (_store)
        _store->dispose();
    _store.reset();
}

void VelmoraApp::setDialogParent(QWidget* window)
{
    if (_ownFolderPicker)
        _ownFolderPicker->setParent(window);
}

DownloadStore& VelmoraApp::store()
{
    if (!_store)
        _store = std::make_unique<DownloadStore>(_time, _clipboard, _folderPicker, nullptr,
                                                 std::make_shared<StorageFreeSpaceSource>());
    return *_store;
}

void VelmoraApp::shutdown()
{
    if (_shutDown)
        return;
    _shutDown = true;
    if (!_store)
        return;
    // Stopping reports the cancelled transfers as paused at once; their partial files stay.
    if (_store->isRunning())
        _store->togglePrimaryAction();
    _store->saveNow();
    _store->dispose();
}

bool hasStartMinimizedFlag(const QStringList& arguments)
{
    return CommandLine::parse(QStringList{QStringLiteral("velmora")} + arguments).startMinimized;
}

int runVelmora(int& argc, char** argv, const CentralWidgetFactory& createCentralWidget)
{
    // Help, version and mistakes are answered before the toolkit starts: they need no display.
    QStringList rawArguments;
    for (int i = 0; i < argc; ++i)
        rawArguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine command = CommandLine::parse(rawArguments);
    switch (command.action) {
    case CommandLine::Action::showHelp:
    case CommandLine::Action::showVersion:
        std::fputs(command.text.toLocal8Bit().constData(), stdout);
        return ExitStatus::ok;
    case CommandLine::Action::usageError:
        std::fputs(command.text.toLocal8Bit().constData(), stderr);
        return ExitStatus::usage;
    case CommandLine::Action::run:
        break;
    }
    std::optional<QString> linkText;
    if (command.bringsLinks()) {
        QString error;
        linkText = readLinkText(command, stdin, &error);
        if (!linkText) {
            std::fputs(error.toLocal8Bit().constData(), stderr);
            return ExitStatus::failure;
        }
    }

    tuneAllocatorForStreaming();

    QApplication app(argc, argv);
    // Context menus are found by screen readers too.
    PopupAccessibility::install();
    QApplication::setApplicationName(QStringLiteral("velmora"));
    QGuiApplication::setDesktopFileName(SingleInstance::applicationId());

    SingleInstance guard;
    switch (guard.claim(handOverMessage(linkText))) {
    case SingleInstance::Role::handedOver:
        return ExitStatus::ok;
    case SingleInstance::Role::failed:
        std::fputs(linkText ? "velmora: Velmora is already running but did not take the links; nothing was imported.\n"
                            : "velmora: Velmora is already running but does not answer.\n",
                   stderr);
        return ExitStatus::failure;
    case SingleInstance::Role::refused:
        std::fprintf(stderr,
                     "velmora: Velmora is already running but did not take the links: it takes at most %lld MiB "
                     "of links at a time; nothing was imported.\n",
                     qlonglong(maxLinkTextBytes / (1024 * 1024)));
        return ExitStatus::failure;
    case SingleInstance::Role::first:
        break;
    }

    AppTheme::apply(app);
    // The window closes into the tray; only "exit" or a signal ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    WindowService& windows = WindowService::instance();
    // Links bring the window: their questions and notice are shown in it.
    windows.initialize(command.startMinimized && !linkText);

    VelmoraApp root;
    root.setDialogParent(windows.window());
    QWidget* central = createCentralWidget(root);
    windows.setCentralWidget(central);
    // The schedule and the end-of-run action; the store is made now, also in the tray.
    const std::unique_ptr<RunControls> runControls = RunControls::createForSystem(root, windows);

    // Links from the command line and from later starts go through the screen's own import.
    std::unique_ptr<LinkInbox> inbox;
    auto receiveLinks = [&inbox, &root, screen = QPointer<HomeScreen>(qobject_cast<HomeScreen*>(central))](
                            const QString& text) {
        if (!screen)
            return;
        if (!inbox)
            inbox = std::make_unique<LinkInbox>(root.store(), [screen](const QString& links, std::function<void()> finished) {
                if (screen)
                    screen->importLinks(links, std::move(finished));
            });
        inbox->receive(text);
    };
    // A later start brings this window forward, with the links it was given; nothing else of
    // its command line means anything here.
    QObject::connect(&guard, &SingleInstance::activationRequested, &windows,
                     [&windows, &receiveLinks](const QStringList& message) {
                         windows.showAndFocus();
                         if (const std::optional<QString> text = linkTextOf(message))
                             receiveLinks(*text);
                     });
    if (linkText)
        receiveLinks(*linkText);

    installQuitSignals(&app);
    // Logging out: write the list now; the session may end the process without a quit.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &root, [&root](QSessionManager&) {
        if (root.hasStore())
            root.store().saveNow();
    });

    const int status = QApplication::exec();
    // Later starts meet a program that is ending: nothing takes their links.
    guard.stopListening();
    {
        ShutdownWatchdog watchdog(shutdownLimit);
        root.shutdown();
    }
    // The screen goes before the store it reads.
    if (QMainWindow* window = windows.window())
        delete window->takeCentralWidget();
    return status;
}
