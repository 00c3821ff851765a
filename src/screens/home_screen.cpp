#include "screens/home_screen.h"

#include "services/course_site.h"
#include "state/completion_watcher.h"
#include "state/desktop_notifier.h"
#include "state/download_store.h"
#include "theme/app_theme.h"
#include "widgets/bottom_action_bar.h"
#include "widgets/download_tree_view.h"
#include "theme/icons.h"
#include "widgets/expired_links_dialog.h"
#include "widgets/settings_dialog.h"
#include "widgets/settings_summary.h"
#include "widgets/snack_bar.h"
#include "widgets/status_summary_bar.h"
#include "widgets/top_action_bar.h"

#include <QDesktopServices>
#include <QDropEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr qint64 kBrowserFailureMs = 4000;
constexpr qint64 kTreeNoticeMs = SnackBarHost::kDefaultDurationMs;
} // namespace

HomeScreen::HomeScreen(std::function<DownloadStore&()> store, TimeSource& time, QWidget* parent)
    : QWidget(parent), _storeProvider(std::move(store)), _time(time),
      _urlOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); })
{
    setAutoFillBackground(true);
    // Links dragged from a browser or an editor go through the import button's import.
    setAcceptDrops(true);
}

HomeScreen::~HomeScreen() = default;

void HomeScreen::setUrlOpener(std::function<bool(const QUrl&)> opener)
{
    _urlOpener = std::move(opener);
    if (_tree)
        _tree->setUrlOpener(_urlOpener);
}

void HomeScreen::setDesktopNotifier(std::unique_ptr<DesktopNotifier> notifier)
{
    delete _completions;
    _completions = nullptr;
    _notifier = std::move(notifier);
    if (_registered)
        _watchCompletions();
}

void HomeScreen::_watchCompletions()
{
    if (!_notifier || _completions)
        return;
    QPointer<HomeScreen> self(this);
    _completions = new CompletionWatcher(_storeProvider(), *_notifier,
                                         [self] { return self && self->userIsLooking(); }, this);
}

bool HomeScreen::userIsLooking() const
{
    const QWidget* w = window();
    return w->isVisible() && !w->isMinimized() && w->isActiveWindow();
}

QString HomeScreen::droppedText(const QMimeData& data)
{
    QStringList parts;
    // Only real text: QMimeData makes text out of a URL list, local files' included.
    const QString text = data.hasFormat(QStringLiteral("text/plain")) ? data.text() : QString();
    if (!text.isEmpty())
        parts.append(text);
    // A browser's link drop carries the address as a URL list, sometimes without a text.
    for (const QUrl& url : data.urls()) {
        const QString link = url.toString();
        if (!url.isLocalFile() && !text.contains(link))
            parts.append(link);
    }
    return parts.join(u'\n');
}

void HomeScreen::dragEnterEvent(QDragEnterEvent* event)
{
    if (_top && !droppedText(*event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void HomeScreen::dragMoveEvent(QDragMoveEvent* event)
{
    if (_top && !droppedText(*event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void HomeScreen::dropEvent(QDropEvent* event)
{
    if (!_top)
        return;
    const QString text = droppedText(*event->mimeData());
    event->acceptProposedAction();
    _top->importText(text);
}

bool HomeScreen::event(QEvent* event)
{
    // Polish comes before the first drawing: the moment to fetch the store and lay out.
    if (event->type() == QEvent::Polish)
        ensureBuilt();
    return QWidget::event(event);
}

void HomeScreen::ensureBuilt()
{
    if (_registered)
        return;
    _registered = true;
    DownloadStore& store = _storeProvider();
    QPointer<HomeScreen> self(this);
    store.onLinksExpired = [self](const QString& courseName) {
        if (self)
            ExpiredLinksDialog::present(self, courseName);
    };

    const AppTheme theme = AppTheme::dark();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: the title at the start edge, the settings gear at the far end.
    auto* header = new QFrame(this);
    AppTheme::setTitleBar(header);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 8, 12, 8);
    _title = new QPushButton(QStringLiteral("ولمورا"), header);
    _title->setAccessibleName(QStringLiteral("ولمورا"));
    _title->setAccessibleDescription(QStringLiteral("باز کردن سایت دوره‌ها در مرورگر"));
    AppTheme::setButtonKind(_title, AppTheme::ButtonKind::Text);
    _title->setIcon(QIcon(QStringLiteral(":/header/header_logo.png")));
    _title->setIconSize(QSize(26, 26));
    _title->setFont(theme.font(18, QFont::ExtraBold));
    _title->setCursor(Qt::PointingHandCursor);
    _title->setStyleSheet(QStringLiteral("QPushButton { color: %1; padding: 4px 10px; border-radius: 10px; font-size: 18px; font-weight: 800; }")
                              .arg(theme.text.name()));
    connect(_title, &QPushButton::clicked, this, &HomeScreen::_openCourseSite);
    headerRow->addWidget(_title);
    headerRow->addStretch(1);
    _settings = new QPushButton(header);
    _settings->setAccessibleName(QStringLiteral("تنظیمات"));
    _settings->setToolTip(QStringLiteral("تنظیمات"));
    AppTheme::setButtonKind(_settings, AppTheme::ButtonKind::Text);
    _settings->setIcon(Icons::icon(Icon::Settings, theme.secondaryText));
    _settings->setIconSize(QSize(22, 22));
    _settings->setCursor(Qt::PointingHandCursor);
    connect(_settings, &QPushButton::clicked, this, &HomeScreen::openSettings);
    headerRow->addWidget(_settings);
    column->addWidget(header);

    _snacks = new SnackBarHost(this, _time);
    _top = new TopActionBar(store, *_snacks, this);
    auto* divider = new QFrame(this);
    AppTheme::setDivider(divider);
    _tree = new DownloadTreeView(store, this);
    _summary = new StatusSummaryBar(store, this);
    _bottom = new BottomActionBar(store, this);
    _settingsSummary = new SettingsSummary(store, _time);
    _summary->addTrailingWidget(_settingsSummary);
    column->addWidget(_top);
    column->addWidget(divider);
    column->addWidget(_tree, 1);
    column->addWidget(_summary);
    column->addWidget(_bottom);

    // Keyboard: Ctrl+V anywhere in the window runs the import button.
    auto* paste = new QShortcut(QKeySequence::Paste, this);
    paste->setContext(Qt::WindowShortcut);
    connect(paste, &QShortcut::activated, _top->importButton(), &QPushButton::click);
    _tree->setUrlOpener(_urlOpener);
    _tree->setClock([this] { return _time.now(); });
    connect(_tree, &DownloadTreeView::noticeRequested, this,
            [this](const QString& message) { _snacks->showMessage(message, kTreeNoticeMs); });
    _watchCompletions();
}

void HomeScreen::openSettings()
{
    ensureBuilt();
    SettingsDialog::present(this, _storeProvider());
}

void HomeScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Notices float just above the bottom bar.
    if (_snacks && _bottom)
        _snacks->setBottomMargin(_bottom->sizeHint().height() + 10);
}

void HomeScreen::_openCourseSite()
{
    const QUrl url(CourseSite::homeUrl.toString());
    QPointer<HomeScreen> self(this);
    // The opener may block; answer after this click has been handled.
    QTimer::singleShot(0, this, [self, url] {
        if (!self)
            return;
        const bool opened = self->_urlOpener(url);
        if (!opened && self)
            self->_snacks->showMessage(QStringLiteral("امکان باز کردن مرورگر وجود نداشت"), kBrowserFailureMs);
    });
}
