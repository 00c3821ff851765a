#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class BottomActionBar;
class QMimeData;
class CompletionWatcher;
class DesktopNotifier;
class DownloadStore;
class DownloadTreeView;
class QPushButton;
class SettingsSummary;
class SnackBarHost;
class StatusSummaryBar;
class TimeSource;
class TopActionBar;

// The program's one screen: the header with the logo and the product name (a tap opens the
// course site) and the settings gear, the top bar, the download list, the counters (with the
// speed limit and the next scheduled start when set) and the bottom bar.
class HomeScreen final : public QWidget
{
    Q_OBJECT

public:
    // `store` is asked once, when the screen is first laid out (before its first drawing); the
    // application root creates the store on that request. `time` must outlive the screen.
    HomeScreen(std::function<DownloadStore&()> store, TimeSource& time, QWidget* parent = nullptr);
    ~HomeScreen() override;

    // Lays the screen out now unless that happened already.
    void ensureBuilt();

    QPushButton* titleButton() const { return _title; }
    // The gear at the far end of the header; it opens the settings.
    QPushButton* settingsButton() const { return _settings; }
    SettingsSummary* settingsSummary() const { return _settingsSummary; }
    TopActionBar* topActionBar() const { return _top; }
    DownloadTreeView* treeView() const { return _tree; }
    StatusSummaryBar* statusSummaryBar() const { return _summary; }
    BottomActionBar* bottomActionBar() const { return _bottom; }
    SnackBarHost* snackBarHost() const { return _snacks; }

    // Opens the settings dialog over the window (or brings the open one forward).
    void openSettings();

    // Imports links that came from outside the window (the command line) through the import
    // button's import: the same questions and the same notice. `finished` runs after the notice.
    void importLinks(const QString& text, std::function<void()> finished = {});

    // Opens an address in the default browser, and downloaded files and their folders in the
    // desktop's applications; true on success. QDesktopServices unless replaced.
    void setUrlOpener(std::function<bool(const QUrl&)> opener);

    // Where finished downloads are announced while the window is not in front; none by default.
    void setDesktopNotifier(std::unique_ptr<DesktopNotifier> notifier);
    // True while the window is shown, not minimised and active: the user sees the list.
    bool userIsLooking() const;

    // The text a drop brings: its plain text and any links not already in it, one a line.
    static QString droppedText(const QMimeData& data);

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _openCourseSite();
    void _watchCompletions();

    std::function<DownloadStore&()> _storeProvider;
    TimeSource& _time;
    bool _registered = false;
    std::function<bool(const QUrl&)> _urlOpener;
    QPushButton* _title = nullptr;
    QPushButton* _settings = nullptr;
    SettingsSummary* _settingsSummary = nullptr;
    TopActionBar* _top = nullptr;
    DownloadTreeView* _tree = nullptr;
    StatusSummaryBar* _summary = nullptr;
    BottomActionBar* _bottom = nullptr;
    SnackBarHost* _snacks = nullptr;
    std::unique_ptr<DesktopNotifier> _notifier;
    CompletionWatcher* _completions = nullptr;
};
