/*
 * Shows the store's concurrency limit between two step buttons. A click only asks the store for a
 * change; the number and the enabled states follow when the store's changed signal runs refresh().
 * No copy of the limit is kept besides the label's text, which valueText() reads back. The store
 * is held by reference and must outlive the control.
 */
#include "widgets/concurrency_control.h"

#include "state/download_store.h"
#include "theme/app_theme.h"
#include "theme/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Builds one icon-only button, owned by its parent. With no text on it, the tooltip also serves as
// the accessible name for screen readers.
QToolButton* stepButton(Icon icon, const QString& tooltip, QWidget* parent)
{
    const AppTheme theme = AppTheme::dark();
    auto* button = new QToolButton(parent);
    button->setIcon(Icons::icon(icon, theme.text, theme.disabledText));
    button->setIconSize(QSize(18, 18));
    button->setFixedSize(32, 40);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

ConcurrencyControl::ConcurrencyControl(DownloadStore& store, QWidget* parent) : QFrame(parent), _store(store)
{
    const AppTheme theme = AppTheme::dark();
    setObjectName(QStringLiteral("concurrencyControl"));
    setFixedHeight(48);
    // The object name in the selector keeps the border and background off the labels and buttons
    // inside; it has to match the name set above.
    setStyleSheet(QStringLiteral("#concurrencyControl { border: 1px solid %1; border-radius: 10px; background: %2; }")
                      .arg(theme.border.name(), theme.surface.name()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(2);
    _decrease = stepButton(Icon::Minus, QStringLiteral("کاهش"), this);
    _increase = stepButton(Icon::Plus, QStringLiteral("افزایش"), this);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    auto* caption = new QLabel(QStringLiteral("دانلود همزمان"), this);
    caption->setFont(theme.font(10));
    caption->setStyleSheet(QStringLiteral("color: %1;").arg(theme.secondaryText.name()));
    caption->setAlignment(Qt::AlignCenter);
    _value = new QLabel(this);
    _value->setFont(theme.font(15, QFont::ExtraBold));
    _value->setStyleSheet(QStringLiteral("color: %1;").arg(theme.accent.name()));
    _value->setAlignment(Qt::AlignCenter);
    column->addWidget(caption);
    column->addWidget(_value);
    row->addWidget(_decrease);
    row->addLayout(column);
    row->addWidget(_increase);

    connect(_decrease, &QToolButton::clicked, this, [this] { _store.decreaseConcurrency(); });
    connect(_increase, &QToolButton::clicked, this, [this] { _store.increaseConcurrency(); });
    connect(&_store, &DownloadStore::changed, this, &ConcurrencyControl::refresh);
    // Fills in the number and the enabled states once, before any signal has come.
    refresh();
}

QString ConcurrencyControl::valueText() const
{
    return _value->text();
}

void ConcurrencyControl::refresh()
{
    const bool running = _store.isRunning();
    const qint64 limit = _store.maxConcurrent();
    // The buttons stop at the ends of the range 1 to 6: at 1 only plus is on, at 6 only minus, at
    // 3 both, and while running neither. The label is not clamped and shows whatever the store
    // reports.
    _decrease->setEnabled(!running && limit > 1);
    _increase->setEnabled(!running && limit < 6);
    _value->setText(QString::number(limit));
    // The caption is a separate label, so its words are repeated here; otherwise a screen reader
    // would get a bare number.
    _value->setAccessibleName(QStringLiteral("دانلود همزمان: ") + QString::number(limit));
}
