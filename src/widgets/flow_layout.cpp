/*
 * Breaks a list of layout items into lines and places them, mirrored for right-to-left widgets.
 * heightForWidth() and setGeometry() share _arrange(), so the height reported for a width is the
 * height the placed lines take up at that width. The two size methods work without line breaking
 * and look only at the items' own sizes.
 */
#include "widgets/flow_layout.h"

#include <QStyle>
#include <QWidget>

#include <algorithm>

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), _horizontalSpacing(horizontalSpacing), _verticalSpacing(verticalSpacing)
{
}

FlowLayout::~FlowLayout()
{
    // The layout owns its items; takeAt(0) returns null once the list is empty, which ends the
    // loop.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    _items.append(item);
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

// Gives up the item without deleting it, so the caller owns it afterwards.
QLayoutItem* FlowLayout::takeAt(int index)
{
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const
{
    return _arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const
{
    // The widest item alone on its line.
    QSize size;
    for (const QLayoutItem* item : _items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const
{
    // Everything on one line.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        if (width > 0)
            width += _horizontalSpacing;
        width += item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
    // Lets the base class store the rectangle that geometry() returns.
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool apply) const
{
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    const Qt::LayoutDirection direction = parentWidget() ? parentWidget()->layoutDirection() : Qt::LeftToRight;

    // First the lines, then each line's items at its top.
    struct Line
    {
        QList<QLayoutItem*> items;
        int height = 0;
    };
    QList<Line> lines;
    int lineWidth = 0;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        const QSize size = item->sizeHint();
        // In an area 100 wide with spacing 10, items of 40, 40 and 30 give 40, then 90, then 130,
        // so the third opens a new line. The first item is accepted at any width.
        const bool fits = lines.isEmpty() || lineWidth + _horizontalSpacing + size.width() <= area.width();
        if (lines.isEmpty() || !fits) {
            lines.append(Line{});
            lineWidth = size.width();
        } else {
            lineWidth += _horizontalSpacing + size.width();
        }
        lines.last().items.append(item);
        lines.last().height = std::max(lines.last().height, size.height());
    }

    int y = area.y();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            y += _verticalSpacing;
        int x = area.x();
        for (QLayoutItem* item : lines.at(i).items) {
            const QSize size = item->sizeHint();
            // An item wider than the area is cut to the area's width, so it cannot stick out of
            // the layout.
            const QRect place(QPoint(x, y), QSize(std::min(size.width(), area.width()), size.height()));
            // x counts from the reading start; right to left, x 0 and width 40 in an area 100 wide
            // from 0 becomes x 60.
            if (apply)
                item->setGeometry(QStyle::visualRect(direction, area, place));
            x += size.width() + _horizontalSpacing;
        }
        y += lines.at(i).height;
    }
    return y - area.y() + m.top() + m.bottom();
}
