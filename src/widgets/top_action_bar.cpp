/*
 * Offers link import, the choice of download folder and the concurrency control, and adapts their
 * arrangement to the width. Imports from the button and from importText() meet in _runImport(),
 * which hands the store callbacks for questions about duplicates and for the result. Those
 * callbacks may outlive the bar or its window, so they hold guarded pointers. Store changes reach
 * refresh(), which updates the folder button's descriptions and ends in relayout(); resizing calls
 * relayout() directly.
 */
#include "widgets/top_action_bar.h"

#include "utils/formatters.h"

#include <QStyle>
#include <QStyleOptionButton>

#include "theme/app_theme.h"
#include "widgets/concurrency_control.h"
#include "widgets/duplicate_course_dialog.h"
#include "widgets/normal_file_duplicate_dialog.h"
#include "widgets/snack_bar.h"

#include <QBoxLayout>
#include <QKeySequence>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>

namespace {
constexpr int kSpacing = 12;
constexpr int kMargin = 12;
} // namespace

TopActionBar::TopActionBar(DownloadStore& store, SnackBarHost& snacks, QWidget* parent)
    : QWidget(parent), _store(store), _snacks(snacks)
{
    const AppTheme theme = AppTheme::dark();
    _import = new QPushButton(QStringLiteral("📋  وارد کردن لینک‌ها"), this);
    _import->setAccessibleName(QStringLiteral("وارد کردن لینک‌ها"));
    AppTheme::setButtonKind(_import, AppTheme::ButtonKind::Filled);
    _import->setCursor(Qt::PointingHandCursor);
    // The window's paste shortcut runs this button; the tooltip names it as the keys read.
    _import->setToolTip(QStringLiteral("وارد کردن لینک‌های کپی‌شده") + QStringLiteral(" (") + QChar(0x2066)
                        + QKeySequence(Qt::CTRL | Qt::Key_V).toString(QKeySequence::PortableText) + QChar(0x2069)
                        + u')');
    _folder = new QPushButton(this);
    AppTheme::setButtonKind(_folder, AppTheme::ButtonKind::Outlined);
    _folder->setCursor(Qt::PointingHandCursor);
    _folder->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _concurrency = new ConcurrencyControl(store, this);

    _layout = new QBoxLayout(QBoxLayout::LeftToRight, this);
    _layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    _layout->setSpacing(kSpacing);
    // The stretches at both ends keep the three controls together in the middle, along the row or
    // down the column, whichever direction relayout() sets.
    _layout->addStretch(1);
    _layout->addWidget(_import, 0, Qt::AlignCenter);
    _layout->addWidget(_folder, 0, Qt::AlignCenter);
    _layout->addWidget(_concurrency, 0, Qt::AlignCenter);
    _layout->addStretch(1);

    connect(_import, &QPushButton::clicked, this, &TopActionBar::_importLinks);
    connect(_folder, &QPushButton::clicked, this, [this] { _store.pickDownloadPath(); });
    // The folder changes only with notifications that may change everything.
    connect(&_store, &DownloadStore::changed, this, [this](const DownloadStore::Change& change) {
        if (change.shape)
            refresh();
    });
    refresh();
}

// This is the full text, used as the accessible name. relayout() builds the visible text
// separately, because that one may be cut.
QString TopActionBar::folderLabel() const
{
    const auto& root = _store.downloadRoot();
    return root ? QStringLiteral("مسیر دانلود: ") + *root : QStringLiteral("مسیر دانلود");
}

// The case with both counts must be tested first, since either later test would also match it and
// drop half of the news. With added 3 and restored 2 the notice names both numbers; with 0 and 2
// it names only the restored ones, and with 0 and 0 it says that no valid link was found.
QString TopActionBar::importNotice(ImportResult r)
{
    if (r.added > 0 && r.restored > 0)
        return QString::number(r.added) + QStringLiteral(" لینک جدید اضافه شد، ") + QString::number(r.restored)
               + QStringLiteral(" مورد از قبل موجود بود");
    if (r.added > 0)
        return QString::number(r.added) + QStringLiteral(" لینک جدید به لیست اضافه شد");
    if (r.restored > 0)
        return QString::number(r.restored) + QStringLiteral(" مورد از قبل موجود روی دیسک شناسایی شد");
    return QStringLiteral("لینک معتبری در Clipboard پیدا نشد");
}

void TopActionBar::_importLinks()
{
    _runImport(std::nullopt);
}

void TopActionBar::importText(const QString& text, std::function<void()> finished)
{
    _runImport(text, std::move(finished));
}

void TopActionBar::_runImport(std::optional<QString> text, std::function<void()> finished)
{
    // Both pointers turn null when their widget is destroyed, which can happen before the store
    // calls back. The dialogs belong to the window rather than to this bar.
    QPointer<TopActionBar> self(this);
    QPointer<QWidget> context(window());
    DownloadStore::CourseQuestion onDuplicateCourse =
        [context](const QString& course, std::function<void(bool)> answer) {
            // With the window gone nobody can be asked, yet the question is still answered, with
            // false, so the import is not left waiting for a reply.
            if (!context)
                return answer(false);
            DuplicateCourseDialog::ask(context, course, std::move(answer));
        };
    DownloadStore::NormalFilesQuestion onDuplicateNormalFiles =
        [context](int count, std::function<void(bool)> answer) {
            if (!context)
                return answer(false);
            NormalFileDuplicateDialog::ask(context, count, std::move(answer));
        };
    DownloadStore::ImportDone done = [self, finished = std::move(finished)](ImportResult result) {
        if (self)
            self->_showSnack(importNotice(result));
        // This stands outside the check on self: the caller's continuation runs even when the bar
        // is gone and no notice can be shown.
        if (finished)
            finished();
    };
    // An empty string still counts as given text; only nullopt leads to the clipboard.
    if (text)
        _store.importFromText(*text, std::move(onDuplicateCourse), std::move(onDuplicateNormalFiles),
                              std::move(done));
    else
        _store.importFromClipboard(std::move(onDuplicateCourse), std::move(onDuplicateNormalFiles),
                                   std::move(done));
}

void TopActionBar::_showSnack(const QString& message)
{
    _snacks.showMessage(message, SnackBarHost::kDefaultDurationMs);
}

// The accessible name and tooltip carry the whole path, so it stays readable when relayout() has
// to cut the label.
void TopActionBar::refresh()
{
    const QString label = folderLabel();
    _folder->setAccessibleName(label);
    const auto& root = _store.downloadRoot();
    _folder->setToolTip(root ? Formatters::displayPath(*root) : QString());
    relayout();
}

void TopActionBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

// Shortens a path while keeping its last segment whole if possible. For "/data/media/videos" the
// tail is "…/videos", and characters from the start are added while they fit, giving for instance
// "/data/m…/videos". A path without a slash, with its only slash at the front, or with a tail that
// is too wide is elided in the middle instead.
QString TopActionBar::elidedPath(const QString& path, const QFontMetrics& metrics, int width)
{
    if (metrics.horizontalAdvance(path) <= width)
        return path;
    const QString ellipsis = QStringLiteral("…");
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash > 0) {
        const QString tail = ellipsis + path.mid(slash);
        const int tailWidth = metrics.horizontalAdvance(tail);
        if (tailWidth <= width) {
            // As much of the path's start as fits before the ellipsis and the last segment.
            qsizetype keep = 0;
            // Measures the growing prefix anew each time, as character widths differ. Stopping at
            // the slash avoids repeating what the tail already holds.
            while (keep < slash && metrics.horizontalAdvance(path.left(keep + 1)) + tailWidth <= width)
                ++keep;
            return path.left(keep) + tail;
        }
    }
    return metrics.elidedText(path, Qt::ElideMiddle, width);
}

// Chooses row or column, then sizes the folder button and cuts its path to match. The margins and
// spacing subtracted here must be the ones the constructor gives the layout.
void TopActionBar::relayout()
{
    const int available = std::max(0, width() - 2 * kMargin);
    // Polishing applies the style to the button first; otherwise the font measured on the next
    // line could differ from the one drawn.
    _folder->ensurePolished();
    const QFontMetrics fm(_folder->font());
    const QString prefix = QStringLiteral("📁  ");
    const auto& root = _store.downloadRoot();
    const QString head = prefix + (root ? QStringLiteral("مسیر دانلود: ") : QStringLiteral("مسیر دانلود"));
    // The width the button needs for a text, as its style lays it out (padding, border).
    const auto buttonWidth = [this, &fm](const QString& text) {
        QStyleOptionButton option;
        option.initFrom(_folder);
        option.text = text;
        const QSize content(fm.horizontalAdvance(text), fm.height());
        return _folder->style()->sizeFromContents(QStyle::CT_PushButton, &option, content, _folder).width() + 2;
    };
    const int full = buttonWidth(head + (root ? *root : QString()));
    const int besides = _import->sizeHint().width() + _concurrency->sizeHint().width() + 2 * kSpacing;
    // One row while the folder's label still reads well; otherwise a column.
    const bool oneRow = available - besides >= std::min(full, 260);
    _layout->setDirection(oneRow ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    const int room = oneRow ? std::min(full, available - besides) : std::min(full, available);
    // The lower limit of 80 keeps the button usable when room is tiny or zero.
    _folder->setFixedWidth(std::max(80, room));
    // The path reads left to right, each folder name in its own direction; it is cut only when
    // the whole of it does not fit.
    const QString shown = !root ? QString()
                          : room >= full ? *root
                                         : elidedPath(*root, fm, std::max(20, room - buttonWidth(head)));
    // buttonWidth(head) already includes padding and border, so what was subtracted from room
    // leaves just the path's share. Formatting for display comes after the cut, so the elision
    // measures the plain path.
    _folder->setText(head + (root ? Formatters::displayPath(shown) : QString()));
}
