/*
 * Lays out two list-wide buttons and keeps them in step with the store. Clicks on the primary
 * button go straight to the store, while clearing first passes through a confirmation dialog. The
 * store's changed signal leads back to refresh(), which reads the state anew instead of tracking
 * it here. The store is held by reference, so it must outlive the bar.
 */
#include "widgets/bottom_action_bar.h"

#include "state/download_store.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "widgets/clear_confirm_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace {

// The #name selector keeps the border off the child widgets; it matches only while the name passed
// here equals the widget's object name.
QString topBorder(const char* name, const AppTheme& theme)
{
    return QStringLiteral("#%1 { border: none; border-top: 1px solid %2; }")
        .arg(QLatin1String(name), theme.border.name());
}

} // namespace

BottomActionBar::BottomActionBar(DownloadStore& store, QWidget* parent) : QFrame(parent), _store(store)
{
    const AppTheme theme = AppTheme::dark();
    setObjectName(QStringLiteral("bottomActionBar"));
    setStyleSheet(topBorder("bottomActionBar", theme));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 12);
    _primary = new QPushButton(this);
    AppTheme::setButtonKind(_primary, AppTheme::ButtonKind::Filled);
    _primary->setIconSize(QSize(20, 20));
    _primary->setCursor(Qt::PointingHandCursor);
    _clear = new QPushButton(QStringLiteral("پاکسازی لیست"), this);
    AppTheme::setButtonKind(_clear, AppTheme::ButtonKind::Outlined);
    _clear->setIcon(Icons::icon(Icon::Delete, theme.danger));
    _clear->setIconSize(QSize(18, 18));
    _clear->setCursor(Qt::PointingHandCursor);
    row->addWidget(_primary);
    row->addStretch(1);
    row->addWidget(_clear);

    connect(_primary, &QPushButton::clicked, this, [this] { _store.togglePrimaryAction(); });
    connect(_clear, &QPushButton::clicked, this, &BottomActionBar::_confirmClear);
    connect(&_store, &DownloadStore::changed, this, &BottomActionBar::refresh);
    // No signal has arrived yet, so the first state is fetched by hand; without this the primary
    // button would start blank.
    refresh();
}

void BottomActionBar::refresh()
{
    const bool anyFile = !_store.allFiles().isEmpty();
    _primary->setEnabled(anyFile);
    _clear->setEnabled(anyFile && _store.canClear());
    const PrimaryButtonState state = _store.primaryButtonState();
    // _primaryShown starts empty, which equals no state, so the first refresh gets past this check
    // and sets the text and icon.
    if (_primaryShown == state)
        return;
    _primaryShown = state;
    const AppTheme theme = AppTheme::dark();
    switch (state) {
    case PrimaryButtonState::start:
        _primary->setText(QStringLiteral("شروع"));
        _primary->setIcon(Icons::icon(Icon::Play, theme.onAccent));
        break;
    case PrimaryButtonState::resume:
        _primary->setText(QStringLiteral("ادامه"));
        _primary->setIcon(Icons::icon(Icon::Play, theme.onAccent));
        break;
    case PrimaryButtonState::stop:
        _primary->setText(QStringLiteral("توقف"));
        _primary->setIcon(Icons::icon(Icon::Pause, theme.onAccent));
        break;
    }
}

void BottomActionBar::_confirmClear()
{
    // The answer comes after this method has returned, and the bar may be gone by then. The
    // QPointer turns null with it, and a late yes is dropped instead of reaching _store through a
    // dead object.
    QPointer<BottomActionBar> self(this);
    ClearConfirmDialog::ask(this, [self](bool yes) {
        if (yes && self)
            self->_store.clearAll();
    });
}
