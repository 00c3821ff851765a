#pragma once

#include "theme/app_theme.h"

#include <QPersistentModelIndex>
#include <QPoint>
#include <QStyledItemDelegate>

#include <functional>

class DownloadTreeModel;
class DownloadTreeView;
struct FlatTreeRow;

// Paints the list's rows (a folder row or a file row, the keyboard's ring over it) and turns a
// press and release of the left button on one row into a tap on the row or on its delete button.
class DownloadTreeDelegate final : public QStyledItemDelegate
{
public:
    DownloadTreeDelegate(DownloadTreeView* view, DownloadTreeModel* model);

    // Gets a copy of the row: what it does may make the store notify, which replaces the model's
    // rows while the handler still runs.
    std::function<void(FlatTreeRow, bool onDeleteButton)> onTap;
    QPersistentModelIndex pressed;
    QPoint hoverPos{-1, -1};

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    DownloadTreeView* _view;
    DownloadTreeModel* _model;
    AppTheme _theme = AppTheme::dark();
};
