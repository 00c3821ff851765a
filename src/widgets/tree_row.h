#pragma once

#include "theme/app_theme.h"

#include <QList>
#include <QRect>

#include <optional>

class DownloadNode;
class QPainter;

// How a row is drawn this time: the direction of reading, whether the pointer is over the row or
// its delete button, and the chevron's turn of a folder row (0 closed, 1 open).
struct RowPaintState
{
    Qt::LayoutDirection direction = Qt::RightToLeft;
    bool hovered = false;
    bool deleteHovered = false;
    double chevronTurn = 0;
    // The engine's clock now, and whether a run goes on: a failed row tells when its retry comes.
    qint64 now = 0;
    bool running = false;
};

// The row of a course root or a folder: indentation, chevron, folder emoji, name, the folder's
// mark (a check circle or its percentage) and the delete button, on a rounded background.
class FolderRow
{
public:
    FolderRow(const DownloadNode& node, int depth, bool isRoot) : _node(node), _depth(depth), _isRoot(isRoot) {}

    static constexpr int kHeight = 40;
    void paint(QPainter& painter, const QRect& rect, const AppTheme& theme, const RowPaintState& state) const;
    // The folder's mark as text ("" for the check circles), also for screen readers.
    static QString markText(const DownloadNode& node);
    // Whether every unfinished file below the folder failed (and at least one did): nothing
    // more happens to it until a retry, so it shows a failure mark instead of a percentage.
    static bool allUnfinishedFailed(const DownloadNode& node);

private:
    const DownloadNode& _node;
    int _depth;
    bool _isRoot;
};

// The row of a video or other file: indentation, type emoji, the name with the subtitle tags,
// the status line below it and the delete button.
class FileRow
{
public:
    FileRow(const DownloadNode& node, int depth, const QList<DownloadNode*>& subtitles)
        : _node(node), _depth(depth), _subtitles(subtitles) {}

    static constexpr int kHeight = 52;
    void paint(QPainter& painter, const QRect& rect, const AppTheme& theme, const RowPaintState& state) const;
    // The status line's text ("در صف", "42%  1.5 MB/s", ...); a failed file's reason, followed
    // by when its retry comes when `retryInMs` is given.
    static QString statusText(const DownloadNode& node, std::optional<qint64> retryInMs = std::nullopt);
    // When a failed file's automatic retry comes, in ms from `now`; none when no retry is
    // pending (or no run goes on).
    static std::optional<qint64> retryIn(const DownloadNode& node, qint64 now, bool running);
    // A subtitle tag's text: the language code, or "؟؟".
    static QString tagText(const DownloadNode& subtitle);

private:
    void _buildStatusLine(QPainter& painter, const QRect& line, const AppTheme& theme,
                          Qt::LayoutDirection direction) const;

    const DownloadNode& _node;
    int _depth;
    const QList<DownloadNode*>& _subtitles;
    mutable qint64 _now = 0;
    mutable bool _running = false;
};

namespace TreeRows {
// The delete button's circular tap area inside a row drawn in `rowRect`.
QRect deleteButtonRect(const QRect& rowRect, Qt::LayoutDirection direction);
// The rounded background of a row: the item minus the gap above it.
QRect rowRect(const QRect& itemRect, int gapAbove);
} // namespace TreeRows
