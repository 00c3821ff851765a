/*
 * Sizes, draws and hit-tests the rows of the download list from one geometry. Painting and
 * clicking both derive the row and delete button rectangles through TreeRows from the model's gap,
 * so what is drawn is what reacts. Hover comes from outside: the view's event filter writes
 * hoverPos and repaints the rows concerned. A tap needs two calls of editorEvent, a press that
 * stores the row and a release that compares against it before calling onTap.
 */
#include "widgets/download_tree_delegate.h"

#include "models/download_node.h"
#include "widgets/download_tree_model.h"
#include "widgets/download_tree_view.h"
#include "widgets/tree_row.h"

#include <QListView>
#include <QMouseEvent>
#include <QPainter>

DownloadTreeDelegate::DownloadTreeDelegate(DownloadTreeView* view, DownloadTreeModel* model)
    : QStyledItemDelegate(view), _view(view), _model(model) {}

QSize DownloadTreeDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const FlatTreeRow& row = _model->row(index.row());
    const int height = row.node->type == NodeType::folder ? FolderRow::kHeight : FileRow::kHeight;
    // The gap is part of the item's own height, because the view sets the list's spacing to 0;
    // rowRect takes it off again before drawing.
    return QSize(200, height + index.data(DownloadTreeModel::GapRole).toInt());
}

void DownloadTreeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const FlatTreeRow& row = _model->row(index.row());
    const QRect rect = TreeRows::rowRect(option.rect, index.data(DownloadTreeModel::GapRole).toInt());
    RowPaintState state;
    state.direction = option.direction;
    state.hovered = rect.contains(hoverPos);
    state.deleteHovered = state.hovered && TreeRows::deleteButtonRect(rect, option.direction).contains(hoverPos);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (row.node->type == NodeType::folder) {
        state.chevronTurn = _view->chevronTurn(row.node);
        FolderRow(*row.node, row.depth, row.isRoot).paint(*painter, rect, _theme, state);
    } else {
        FileRow(*row.node, row.depth, row.subtitles).paint(*painter, rect, _theme, state);
    }
    if (_view->_showsFocusRing(index)) {
        // The keyboard's place in the list, drawn over the row's rounded background.
        painter->setPen(QPen(_theme.accent, 1.5));
        painter->setBrush(Qt::NoBrush);
        // Inset by 0.75, half the pen's 1.5 width, so the stroke's outer edge falls on the row's
        // edge.
        painter->drawRoundedRect(QRectF(rect).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
    }
    painter->restore();
}

bool DownloadTreeDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                       const QModelIndex& index)
{
    // The second press of a double click arrives as another event type and stores nothing, so its
    // release finds no pressed row and a double click taps once.
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    const QRect rect = TreeRows::rowRect(option.rect, index.data(DownloadTreeModel::GapRole).toInt());
    if (event->type() == QEvent::MouseButtonPress) {
        // A press in the gap above a row stores an invalid index, so its release does nothing. A
        // model reset also invalidates the stored index, which keeps a release from tapping the
        // row that moved into its place.
        pressed = rect.contains(mouse->position().toPoint()) ? QPersistentModelIndex(index) : QPersistentModelIndex();
        // The pressed row becomes the keyboard's row (Delete, the menu), without a ring.
        _view->_keyboardCursor = false;
        _view->_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        return true;
    }
    const bool sameRow = pressed == index;
    pressed = QPersistentModelIndex();
    if (!sameRow || !rect.contains(mouse->position().toPoint()))
        return true;
    const bool onDelete = TreeRows::deleteButtonRect(rect, option.direction).contains(mouse->position().toPoint());
    if (onTap)
        onTap(FlatTreeRow(_model->row(index.row())), onDelete);
    return true;
}
