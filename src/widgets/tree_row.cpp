/*
 * Paints the folder and file rows of the download tree and works out the texts they show. Each
 * paint() lays its parts out from left to right in logical coordinates, and Mirror turns every
 * rectangle into its place on screen, so one set of sums serves both reading directions. The
 * static helpers derive marks, status texts and retry times from a node alone, without a painter.
 * Row objects keep references to the node and, for files, to the subtitle list, so both must
 * outlive the row.
 */
#include "widgets/tree_row.h"

#include "models/download_node.h"
#include "services/course_url_parser.h"
#include "theme/icons.h"
#include "utils/formatters.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyle>

namespace {

constexpr int kPadding = 8;
constexpr int kIndentStep = 12;
// The row's right end is a strip of this width, 4 px from the edge, with the smaller circle
// centred in it. Both paint() methods and deleteButtonRect() repeat that sum and must agree.
constexpr int kDeleteWidth = 32;
constexpr int kDeleteDiameter = 28;
constexpr int kEmojiWidth = 22;

// Names and paths keep their own direction inside a row of the other direction.
QString isolated(const QString& text)
{
    // U+2068 opens an isolate whose direction comes from its first strong character, and U+2069
    // closes it, so the name cannot reorder the text around it.
    return QChar(0x2068) + text + QChar(0x2069);
}

// Maps a rectangle laid out from the start edge (as if reading left to right) onto the screen.
struct Mirror
{
    Qt::LayoutDirection direction;
    QRect row;
    QRect operator()(const QRect& logical) const
    {
        // Right to left, the rectangle is reflected inside the row: in a row 100 px wide starting
        // at 0, a 16 px box at x 8 lands at x 76. Left to right it comes back unchanged.
        return QStyle::visualRect(direction, row, logical);
    }
    Qt::Alignment start() const { return direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft; }
    Qt::Alignment end() const { return direction == Qt::RightToLeft ? Qt::AlignLeft : Qt::AlignRight; }
};

void drawText(QPainter& p, const QRect& r, Qt::Alignment align, const QString& text, const QFont& font,
              const QColor& color, Qt::LayoutDirection direction)
{
    p.setFont(font);
    p.setPen(color);
    // Alignments are meant on screen, whatever the text direction.
    QTextOption option(align | Qt::AlignVCenter | Qt::AlignAbsolute);
    option.setTextDirection(direction);
    option.setWrapMode(QTextOption::NoWrap);
    p.drawText(QRectF(r), text, option);
}

// Colour emoji are PNG images inside their font, decoded again on every text layout; each is
// drawn once per size and pixel ratio into a pixmap, which keeps it sharp on every screen.
void drawEmoji(QPainter& p, const QRect& r, const QString& emoji, const QFont& font)
{
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // The height comes from the font, not from the row, so rows of different heights share one
    // cached pixmap.
    const QSize cell(r.width(), QFontMetrics(font).height());
    const QString key = QStringLiteral("velmora/emoji/%1/%2/%3x%4/%5")
                            .arg(emoji, font.key())
                            .arg(cell.width())
                            .arg(cell.height())
                            .arg(dpr);
    QPixmap pixmap;
    if (!QPixmapCache::find(key, &pixmap)) {
        pixmap = QPixmap(cell * dpr);
        // Set before painting, so the painter below works in logical pixels while the pixmap holds
        // cell * dpr physical ones.
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setFont(font);
        painter.drawText(QRectF(QPointF(0, 0), QSizeF(cell)), Qt::AlignCenter, emoji);
        // Painting must end before the pixmap is handed to the cache, which shares its data.
        painter.end();
        QPixmapCache::insert(key, pixmap);
    }
    p.drawPixmap(QPoint(r.left(), r.top() + (r.height() - cell.height()) / 2), pixmap);
}

void paintBackground(QPainter& p, const QRect& r, const QColor& color, bool hovered)
{
    p.setPen(Qt::NoPen);
    p.setBrush(hovered ? color.lighter(118) : color);
    p.drawRoundedRect(QRectF(r), 8, 8);
}

void paintDeleteButton(QPainter& p, const QRect& area, const AppTheme& theme, bool hovered)
{
    if (hovered) {
        QColor tint = theme.danger;
        tint.setAlphaF(0.16);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawEllipse(QRectF(area));
    }
    // An odd size of 17 puts 8 px on either side of the centre pixel.
    const QRect glyph(area.center() - QPoint(8, 8), QSize(17, 17));
    Icons::paint(&p, glyph, Icon::Close, theme.danger);
}

// A small rounded box with the subtitle's language code; returns its width.
int paintSubtitleTag(QPainter& p, const QRect& box, const DownloadNode& subtitle, const AppTheme& theme,
                     bool measureOnly)
{
    const QFont font = theme.font(9, QFont::Bold);
    const QString text = FileRow::tagText(subtitle);
    const int width = QFontMetrics(font).horizontalAdvance(text) + 10;
    // Measuring returns before the painter or the box is touched, so callers may pass an empty
    // rectangle.
    if (measureOnly)
        return width;
    // Queued and paused subtitles keep this colour; the switch replaces it for the other states.
    QColor color = theme.waiting;
    switch (subtitle.status) {
    case DownloadStatus::downloading: color = theme.downloading; break;
    case DownloadStatus::completed:
    case DownloadStatus::existing: color = theme.completed; break;
    case DownloadStatus::error: color = theme.failed; break;
    case DownloadStatus::queued:
    case DownloadStatus::paused: break;
    }
    QColor border = color;
    border.setAlphaF(0.5);
    // The half-pixel shift puts the centre of the 1 px pen on pixel centres, so the outline does
    // not smear over two pixels.
    const QRectF r(box.x() + 0.5, box.center().y() - 7 + 0.5, width - 1, 14);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(border, 1));
    p.drawRoundedRect(r, 4, 4);
    drawText(p, r.toAlignedRect(), Qt::AlignHCenter, text, font, color, Qt::LeftToRight);
    return width;
}

} // namespace

namespace TreeRows {

QRect rowRect(const QRect& itemRect, int gapAbove)
{
    return itemRect.adjusted(0, gapAbove, 0, 0);
}

// In a row from x 0 to 399 the strip starts at 364 and the 28 px circle at 366. Right to left the
// circle starts at 6 instead. Painting uses this same rectangle, so hit testing against it matches
// what is drawn.
QRect deleteButtonRect(const QRect& rowRect, Qt::LayoutDirection direction)
{
    const Mirror m{direction, rowRect};
    const int x = rowRect.right() - 4 - kDeleteWidth + 1;
    const QRect logical(x + (kDeleteWidth - kDeleteDiameter) / 2, rowRect.center().y() - kDeleteDiameter / 2,
                        kDeleteDiameter, kDeleteDiameter);
    return m(logical);
}

} // namespace TreeRows

// The first file that is neither failed nor finished settles the answer as false. A folder without
// files, or with finished ones only, also gives false, because no failure was seen.
bool FolderRow::allUnfinishedFailed(const DownloadNode& node)
{
    bool failed = false;
    for (const DownloadNode* file : node.allFiles()) {
        if (file->status == DownloadStatus::error)
            failed = true;
        else if (!isFinished(file->status))
            return false;
    }
    return failed;
}

// Takes the same decisions as the mark in paint(), so a change to one must be made in the other.
// An error aggregate alone is not enough for the failure mark: while some file can still move, the
// percentage stays.
QString FolderRow::markText(const DownloadNode& node)
{
    const DownloadStatus aggregate = node.aggregateStatus();
    if (aggregate == DownloadStatus::completed || aggregate == DownloadStatus::existing)
        return QString();
    if (aggregate == DownloadStatus::error && allUnfinishedFailed(node))
        return QStringLiteral("ناموفق");
    return Formatters::percent(node.aggregateProgress());
}

void FolderRow::paint(QPainter& p, const QRect& rect, const AppTheme& theme, const RowPaintState& state) const
{
    const Mirror m{state.direction, rect};
    paintBackground(p, rect, _isRoot ? theme.raisedSurface : theme.surface, state.hovered);

    // From here on x is the logical left edge of the next part, and each part moves it by its own
    // width plus a gap.
    int x = rect.left() + kPadding + _depth * kIndentStep;
    const int cy = rect.center().y();

    // Chevron: points along the reading direction when closed, a quarter turn down when open.
    const QRect chevron = m(QRect(x, cy - 8, 16, 16));
    p.save();
    // Moving the origin to the chevron's centre makes it turn in place. Positive angles turn
    // clockwise on screen, so a right chevron needs +90 degrees to point down and a left one -90;
    // a chevronTurn of 0.5 draws it halfway, at 45.
    p.translate(QRectF(chevron).center());
    const bool rtl = state.direction == Qt::RightToLeft;
    p.rotate((rtl ? -90.0 : 90.0) * state.chevronTurn);
    Icons::paint(&p, QRectF(-8, -8, 16, 16), rtl ? Icon::ChevronLeft : Icon::ChevronRight, theme.secondaryText);
    p.restore();
    x += 16 + 4;

    drawEmoji(p, m(QRect(x, rect.top(), kEmojiWidth, rect.height())), QStringLiteral("📁"), theme.font(16));
    x += kEmojiWidth + 8;

    const int deleteLeft = rect.right() - 4 - kDeleteWidth + 1;
    // The mark has a fixed 44 px, so names end at the same place whatever the mark is. For a row
    // from 0 to 399, deleteLeft is 364, markLeft 320 and nameRight 312.
    const int markLeft = deleteLeft - 44;
    const int nameRight = markLeft - 8;

    const QFont nameFont = _isRoot ? theme.font(15, QFont::ExtraBold) : theme.font(14, QFont::DemiBold);
    // Deep indentation in a narrow row can push x past nameRight, hence the floor at zero.
    const int nameWidth = std::max(0, nameRight - x);
    // The name is cut before isolated() wraps it, as cutting afterwards could remove the closing
    // character.
    const QString name = QFontMetrics(nameFont).elidedText(_node.name, Qt::ElideRight, nameWidth);
    drawText(p, m(QRect(x, rect.top(), nameWidth, rect.height())), m.start(), isolated(name), nameFont, theme.text,
             state.direction);

    // This box is already in screen coordinates, so the icons below pick its left or right side
    // themselves and must not be mirrored again.
    const QRect markBox = m(QRect(markLeft, rect.top(), 44, rect.height()));
    const DownloadStatus aggregate = _node.aggregateStatus();
    if (aggregate == DownloadStatus::completed || aggregate == DownloadStatus::existing) {
        const QColor color = aggregate == DownloadStatus::completed ? theme.completed : theme.existing;
        const QRect icon(0, 0, 18, 18);
        QRect placed = icon;
        placed.moveCenter(QPoint(0, cy));
        // At the end of the box.
        if (state.direction == Qt::RightToLeft)
            placed.moveLeft(markBox.left());
        else
            placed.moveRight(markBox.right());
        Icons::paint(&p, placed, Icon::CheckCircle, color);
    } else if (aggregate == DownloadStatus::error && allUnfinishedFailed(_node)) {
        // Nothing left but failures: a red mark, not a percentage that will not move.
        QRect placed(0, 0, 18, 18);
        placed.moveCenter(QPoint(0, cy));
        if (state.direction == Qt::RightToLeft)
            placed.moveLeft(markBox.left());
        else
            placed.moveRight(markBox.right());
        Icons::paint(&p, placed, Icon::ErrorOutline, theme.failed);
    } else {
        // Left-to-right direction keeps the percent sign after the number, while m.end() still
        // puts the text at the row's end.
        drawText(p, markBox, m.end(), Formatters::percent(_node.aggregateProgress()), theme.font(12),
                 theme.secondaryText, Qt::LeftToRight);
    }

    paintDeleteButton(p, TreeRows::deleteButtonRect(rect, state.direction), theme, state.deleteHovered);
}

// With retryAt 10000 and now 7500 the result is 2500. Once the moment has passed it stays at 0
// rather than going negative, so a due retry remains distinct from none at all. A retryAt of zero
// or less means that none is planned.
std::optional<qint64> FileRow::retryIn(const DownloadNode& node, qint64 now, bool running)
{
    if (!running || node.status != DownloadStatus::error || node.retryAt <= 0)
        return std::nullopt;
    return std::max<qint64>(0, node.retryAt - now);
}

QString FileRow::statusText(const DownloadNode& node, std::optional<qint64> retryInMs)
{
    // Percentages and speeds read left to right inside the right-to-left line (isolated), so
    // the sign stays after the number everywhere: 56%, as the folder rows show it.
    const auto ltr = [](const QString& text) { return QChar(0x2066) + text + QChar(0x2069); };
    switch (node.status) {
    case DownloadStatus::queued: return QStringLiteral("در صف");
    case DownloadStatus::downloading:
        // The speed is left out while it is zero, so a stalled download shows just its percentage.
        return ltr(Formatters::percent(node.progress)) + QStringLiteral("  ")
               + (node.speed > 0 ? ltr(Formatters::speed(node.speed)) : QString());
    case DownloadStatus::paused:
        // Before the server has told the size again (after a restart), the bytes on disk.
        if (node.totalBytes <= 0 && node.receivedBytes > 0)
            return QStringLiteral("متوقف شده  ") + ltr(Formatters::bytes(node.receivedBytes));
        return QStringLiteral("متوقف شده  ") + ltr(Formatters::percent(node.progress));
    case DownloadStatus::completed: return QStringLiteral("تکمیل شد");
    case DownloadStatus::existing: return QStringLiteral("از قبل موجود");
    case DownloadStatus::error: {
        QString text = Formatters::failureReason(node.failure);
        // Tests whether a value is present, not whether it is positive: a retry due in 0 ms still
        // gets its hint.
        if (retryInMs)
            text += QStringLiteral(" · ") + Formatters::retryHint(*retryInMs);
        return text;
    }
    }
    return QString();
}

QString FileRow::tagText(const DownloadNode& subtitle)
{
    return CourseUrlParser::subtitleLanguageCode(subtitle.name).value_or(QStringLiteral("؟؟"));
}

void FileRow::paint(QPainter& p, const QRect& rect, const AppTheme& theme, const RowPaintState& state) const
{
    // Kept in mutable members because _buildStatusLine() takes no RowPaintState; they must be set
    // before it is called below.
    _now = state.now;
    _running = state.running;
    const Mirror m{state.direction, rect};
    paintBackground(p, rect, theme.surface, state.hovered);

    int x = rect.left() + kPadding + _depth * kIndentStep;
    drawEmoji(p, m(QRect(x, rect.top(), kEmojiWidth, rect.height())),
              _node.type == NodeType::video ? QStringLiteral("🎬") : QStringLiteral("📄"), theme.font(16));
    x += kEmojiWidth + 8;

    // Text ends 4 px before the delete strip: at 360 in a row from 0 to 399.
    const int right = rect.right() - 4 - kDeleteWidth + 1 - 4;
    const int width = std::max(0, right - x);
    // The two lines take 7 + 20 + 4 + 15 = 46 px of the row's 52.
    const int top = rect.top() + 7;
    const QRect nameLine(x, top, width, 20);
    const QRect statusLine(x, top + 20 + 4, width, 15);

    // Name, then the tags after it; the tags always stay, the name gives way.
    int tagsWidth = 0;
    // Tags are measured before the name is cut. Two tags 24 px wide take 2 * (6 + 24) = 60, so a
    // width of 300 leaves the name 240.
    for (const DownloadNode* subtitle : _subtitles)
        tagsWidth += 6 + paintSubtitleTag(p, QRect(), *subtitle, theme, true);
    const QFont nameFont = theme.font(13);
    const QFontMetrics fm(nameFont);
    const int nameRoom = std::max(0, width - tagsWidth);
    const QString name = fm.elidedText(_node.name, Qt::ElideRight, nameRoom);
    // A short name takes just its own width plus a spare pixel, so the tags follow it directly
    // instead of standing at the far end.
    const int nameWidth = std::min(nameRoom, fm.horizontalAdvance(name) + 1);
    drawText(p, m(QRect(nameLine.left(), nameLine.top(), nameWidth, nameLine.height())), m.start(), isolated(name),
             nameFont, theme.text, state.direction);
    int tagX = nameLine.left() + nameWidth;
    for (const DownloadNode* subtitle : _subtitles) {
        // The gap must equal the 6 px counted in tagsWidth, or the last tag would run over the
        // space reserved for it.
        tagX += 6;
        const int w = paintSubtitleTag(p, QRect(), *subtitle, theme, true);
        paintSubtitleTag(p, m(QRect(tagX, nameLine.top(), w, nameLine.height())), *subtitle, theme, false);
        tagX += w;
    }

    _buildStatusLine(p, m(statusLine), theme, state.direction);

    paintDeleteButton(p, TreeRows::deleteButtonRect(rect, state.direction), theme, state.deleteHovered);
}

void FileRow::_buildStatusLine(QPainter& p, const QRect& line, const AppTheme& theme,
                               Qt::LayoutDirection direction) const
{
    // The line arrives already placed on screen. This second Mirror works only within it, so the
    // sums below may again start from line.left().
    const Mirror m{direction, line};
    const QFont font = theme.font(11);
    const QFontMetrics fm(font);
    const QString text = statusText(_node, retryIn(_node, _now, _running));

    if (_node.status == DownloadStatus::downloading) {
        const int textWidth = fm.horizontalAdvance(text) + 2;
        // The bar takes what the text leaves: a line of 300 with a textWidth of 92 gives 300 - 8 -
        // 92 = 200.
        const int barWidth = std::max(0, line.width() - 8 - textWidth);
        const QRectF bar = m(QRect(line.left(), line.center().y() - 2, barWidth, 5));
        p.setPen(Qt::NoPen);
        p.setBrush(theme.border);
        p.drawRoundedRect(bar, 2.5, 2.5);
        p.setBrush(theme.downloading);
        if (_node.totalBytes >= 1) {
            // Clamping keeps the fill inside the track if the progress leaves the range 0 to 1. At
            // 0.25 a bar of 200 is filled for 50 px, and right to left the fill is moved to grow
            // from the right end.
            const double fraction = std::clamp(_node.progress, 0.0, 1.0);
            QRectF fill = bar;
            fill.setWidth(bar.width() * fraction);
            if (direction == Qt::RightToLeft)
                fill.moveRight(bar.right());
            if (fill.width() > 0)
                p.drawRoundedRect(fill, 2.5, 2.5);
        } else {
            // Size unknown: a segment runs along the track (the view repaints these rows).
            const double phase = double(QDateTime::currentMSecsSinceEpoch() % 1400) / 1400.0;
            const double segment = bar.width() * 0.3;
            // One pass takes 1400 ms, from just before the track to just past it. For a bar of 200
            // the segment is 60 and from goes from -60 towards 200, so at phase 0.5 it covers 70
            // to 130.
            double from = -segment + phase * (bar.width() + segment);
            // Cuts the segment to the track at both ends. With from at -34 in that bar, only 0 to
            // 26 remains; at phase 0 the width is 0 and nothing is drawn.
            QRectF fill(bar.left() + std::max(0.0, from), bar.top(),
                        std::min(from + segment, bar.width()) - std::max(0.0, from), bar.height());
            if (direction == Qt::RightToLeft)
                fill.moveLeft(bar.left() + bar.right() - fill.right());
            p.save();
            QPainterPath clip;
            // The fill is a plain rectangle, so clipping gives it the track's rounded ends; the
            // save and restore around it keep the clip from affecting the text drawn next.
            clip.addRoundedRect(bar, 2.5, 2.5);
            p.setClipPath(clip);
            if (fill.width() > 0)
                p.drawRect(fill);
            p.restore();
        }
        drawText(p, m(QRect(line.left() + barWidth + 8, line.top(), textWidth, line.height())), m.start(), text,
                 font, theme.downloading, direction);
        // A downloading row has its bar in place of an icon, so the code below never sees that
        // state and its case merely completes the switch.
        return;
    }

    Icon icon = Icon::Schedule;
    QColor color = theme.waiting;
    switch (_node.status) {
    case DownloadStatus::queued: break;
    case DownloadStatus::paused: icon = Icon::PauseCircle; break;
    case DownloadStatus::completed: icon = Icon::CheckCircle; color = theme.completed; break;
    case DownloadStatus::existing: icon = Icon::CheckCircle; color = theme.existing; break;
    case DownloadStatus::error: icon = Icon::ErrorOutline; color = theme.failed; break;
    case DownloadStatus::downloading: break;
    }
    Icons::paint(&p, m(QRect(line.left(), line.center().y() - 6, 13, 13)), icon, color);
    // The text starts after the 13 px icon and a 4 px gap, which is the 17 taken off the width.
    drawText(p, m(QRect(line.left() + 13 + 4, line.top(), line.width() - 17, line.height())), m.start(), text, font,
             color, direction);
}
