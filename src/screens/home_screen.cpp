#include "screens/home_screen.h"

#include "services/clipboard_import_service.h"
#include "services/course_site.h"
#include "services/course_url_parser.h"
#include "state/completion_watcher.h"
#include "platform/desktop_notifier.h"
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

#include <algorithm>

#include <QDesktopServices>
#include <QDropEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSet>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {
constexpr qint64 kBrowserFailureMs = 4000;
constexpr qint64 kTreeNoticeMs = SnackBarHost::kDefaultDurationMs;
// A notice that asks the user to act (a folder that cannot be written) stays a little longer.
constexpr qint64 kStoreNoticeMs = 6000;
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

QString HomeScreen::allDoneNotice(int files)
{
    return QStringLiteral("همه‌ی دانلودها تمام شد؛ ") + QString::number(files) + QStringLiteral(" فایل دانلود شد");
}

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
    // In front, the window says it itself.
    _completions->onAllDoneInWindow = [self](int files) {
        if (self && self->_snacks)
            self->_snacks->showMessage(allDoneNotice(files), kTreeNoticeMs);
    };
}

bool HomeScreen::userIsLooking() const
{
    const QWidget* w = window();
    return w->isVisible() && !w->isMinimized() && w->isActiveWindow();
}

namespace {

// One spelling of a link, however it was written: a URL list holds it decoded ("a b.mp4", Persian
// letters), a text as the browser copies it ("a%20b.mp4", percent escapes), a host in any case.
QString linkKey(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded);
}

// The keys of the links in a text, each also cut at its first white space: a link inside a
// sentence runs on to the end of its line.
QSet<QString> linkKeysIn(const QString& text)
{
    QSet<QString> keys;
    for (const QString& link : ClipboardImportService::linksFromText(text)) {
        keys.insert(linkKey(CourseUrlParser::urlFromLink(link)));
        const qsizetype space = std::find_if(link.cbegin(), link.cend(), [](QChar c) { return c.isSpace(); }) - link.cbegin();
        if (space < link.size())
            keys.insert(linkKey(CourseUrlParser::urlFromLink(link.left(space))));
    }
    return keys;
}

} // namespace

QString HomeScreen::droppedText(const QMimeData& data)
{
    QStringList parts;
    // Only real text: QMimeData makes text out of a URL list, local files' included.
    const QString text = data.hasFormat(QStringLiteral("text/plain")) ? data.text() : QString();
    if (!text.isEmpty())
        parts.append(text);
    // A browser's link drop carries the address as a URL list too, sometimes without a text. An
    // address the text already names, in whatever spelling, is not added a second time.
    QSet<QString> named = linkKeysIn(text);
    for (const QUrl& url : data.urls()) {
        if (url.isLocalFile() || !url.isValid())
            continue;
        const QString key = linkKey(url);
        if (named.contains(key))
            continue;
        named.insert(key);
        // Encoded, as a browser copies it: the same link copied later is then recognised.
        parts.append(key);
    }
    return parts.join(u'\n');
}

void HomeScreen::importLinks(const QString& text, std::function<void()> finished)
{
    ensureBuilt();
    _top->importText(text, std::move(finished));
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
    store.onFileLinkExpired = [self](const QString& fileName) {
        if (self)
            ExpiredLinksDialog::presentForFile(self, fileName);
    };
    store.onNotice = [self](const QString& message) {
        if (self && self->_snacks)
            self->_snacks->showMessage(message, kStoreNoticeMs);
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
    // One tappable area: the logo 26 px high, a gap of 10 px, the name in 20 px bold.
    _title = new QPushButton(header);
    _title->setAccessibleName(QStringLiteral("ولمورا"));
    _title->setAccessibleDescription(QStringLiteral("باز کردن سایت دوره‌ها در مرورگر"));
    _title->setToolTip(QStringLiteral("باز کردن سایت دوره‌ها در مرورگر"));
    AppTheme::setButtonKind(_title, AppTheme::ButtonKind::Text);
    _title->setCursor(Qt::PointingHandCursor);
    _title->setStyleSheet(QStringLiteral("QPushButton { padding: 0; border-radius: 10px; }"));
    auto* titleRow = new QHBoxLayout(_title);
    titleRow->setSizeConstraint(QLayout::SetFixedSize);
    titleRow->setContentsMargins(10, 4, 10, 4);
    titleRow->setSpacing(10);
    auto* logo = new QLabel(_title);
    logo->setObjectName(QStringLiteral("headerLogo"));
    logo->setFixedSize(26, 26);
    logo->setPixmap(QIcon(QStringLiteral(":/header/header_logo.png")).pixmap(QSize(26, 26), devicePixelRatioF()));
    logo->setScaledContents(true);
    auto* name = new QLabel(QStringLiteral("ولمورا"), _title);
    name->setObjectName(QStringLiteral("headerName"));
    name->setFont(theme.font(20, QFont::Bold));
    name->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; font-size: 20px; font-weight: 700; }")
                            .arg(theme.text.name()));
    for (QLabel* part : {logo, name})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleRow->addWidget(logo);
    titleRow->addWidget(name);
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
    // Notices float just above the counters, which stay readable.
    if (_snacks && _summary) {
        if (layout())
            layout()->activate();
        _snacks->setBottomMargin(std::max(0, height() - _summary->geometry().top()) + 8);
    }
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
