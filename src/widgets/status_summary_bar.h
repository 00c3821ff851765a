#pragma once

#include <QFrame>
#include <QList>

class DownloadStore;
class QLabel;

// The counters above the bottom bar: downloading, waiting and finished files (subtitles aside).
class StatusSummaryBar final : public QFrame
{
    Q_OBJECT

public:
    explicit StatusSummaryBar(DownloadStore& store, QWidget* parent = nullptr);

    // The three items as plain text, in reading order ("در حال دانلود: 2", ...).
    QStringList itemTexts() const;
    // Puts `widget` at the far end of the row, after the counters.
    void addTrailingWidget(QWidget* widget);

private:
    void refresh();

    DownloadStore& _store;
    QList<QLabel*> _items;
};
