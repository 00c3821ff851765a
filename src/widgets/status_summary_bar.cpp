/*
 * Shows the store's download counts as a row of coloured labels. The constructor creates the
 * labels once and hooks refresh() to the store's changed signal, so later updates only rewrite
 * existing labels. refresh() stores each counter twice: as rich text for the screen and as plain
 * text in the accessible name, which itemTexts() reads back.
 */
#include "widgets/status_summary_bar.h"

#include "state/download_store.h"
#include "theme/app_theme.h"
#include "widgets/flow_layout.h"

#include <QLabel>

StatusSummaryBar::StatusSummaryBar(DownloadStore& store, QWidget* parent) : QFrame(parent), _store(store)
{
    const AppTheme theme = AppTheme::dark();
    setObjectName(QStringLiteral("statusSummaryBar"));
    setStyleSheet(QStringLiteral("#statusSummaryBar { border: none; border-top: 1px solid %1; }").arg(theme.border.name()));
    // The items flow onto further lines when the bar is narrow: 24 px apart, 8 px between lines.
    auto* row = new FlowLayout(this, 24, 8);
    row->setContentsMargins(16, 8, 16, 8);
    // The count and order must match the items array in refresh(), which addresses these labels by
    // index.
    for (int i = 0; i < 4; ++i) {
        auto* item = new QLabel(this);
        item->setFont(theme.font(13));
        item->setTextFormat(Qt::RichText);
        _items.append(item);
        row->addWidget(item);
    }
    connect(&_store, &DownloadStore::changed, this, &StatusSummaryBar::refresh);
    refresh();
}

QStringList StatusSummaryBar::itemTexts() const
{
    QStringList out;
    for (const QLabel* item : _items) {
        // isHidden() tells whether a label was hidden explicitly, so the result is right even
        // before the bar itself is shown.
        if (!item->isHidden())
            out.append(item->accessibleName());
    }
    return out;
}

void StatusSummaryBar::addTrailingWidget(QWidget* widget)
{
    widget->setParent(this);
    layout()->addWidget(widget);
}

void StatusSummaryBar::refresh()
{
    const AppTheme theme = AppTheme::dark();
    const DownloadStore::Counts counts = _store.counts();
    const struct
    {
        QString label;
        int count;
        QColor color;
    } items[] = {
        {QStringLiteral("در حال دانلود"), counts.downloading, theme.downloading},
        {QStringLiteral("در صف"), counts.queued, theme.waiting},
        {QStringLiteral("تکمیل شده"), counts.completed, theme.completed},
        {QStringLiteral("ناموفق"), counts.failed, theme.failed},
    };
    for (int i = 0; i < 4; ++i) {
        const auto& item = items[i];
        // Failures are counted only while there are some.
        _items[i]->setHidden(i == 3 && item.count == 0);
        // All four values go into one arg() call, so a percent sign inside a value is not taken
        // for a placeholder.
        _items[i]->setText(QStringLiteral("<span style='color:%1'>%2: </span><b style='color:%3'>%4</b>")
                               .arg(theme.secondaryText.name(), item.label, item.color.name(),
                                    QString::number(item.count)));
        _items[i]->setAccessibleName(item.label + QStringLiteral(": ") + QString::number(item.count));
    }
}
