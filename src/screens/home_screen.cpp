#include "screens/home_screen.h"

#include "services/course_site.h"
#include "state/download_store.h"
#include "theme/app_theme.h"
#include "widgets/bottom_action_bar.h"
#include "widgets/download_tree_view.h"
#include "widgets/expired_links_dialog.h"
#include "widgets/snack_bar.h"
#include "widgets/status_summary_bar.h"
#include "widgets/top_action_bar.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr qint64 kBrowserFailureMs = 4000;
} // namespace

HomeScreen::HomeScreen(std::function<DownloadStore&()> store, TimeSource& time, QWidget* parent)
    : QWidget(parent), _storeProvider(std::move(store)), _time(time),
      _urlOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); })
{
    setAutoFillBackground(true);
}

HomeScreen::~HomeScreen() = default;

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

    // Header: the title at the start edge, nothing else.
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
    column->addWidget(header);

    _snacks = new SnackBarHost(this, _time);
    _top = new TopActionBar(store, *_snacks, this);
    auto* divider = new QFrame(this);
    AppTheme::setDivider(divider);
    _tree = new DownloadTreeView(store, this);
    _summary = new StatusSummaryBar(store, this);
    _bottom = new BottomActionBar(store, this);
    column->addWidget(_top);
    column->addWidget(divider);
    column->addWidget(_tree, 1);
    column->addWidget(_summary);
    column->addWidget(_bottom);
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
