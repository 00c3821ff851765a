#include "widgets/top_action_bar.h"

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
    _import->setToolTip(QStringLiteral("وارد کردن لینک‌های کپی‌شده") + QStringLiteral("  (") + QChar(0x2066)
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
    _layout->addStretch(1);
    _layout->addWidget(_import, 0, Qt::AlignCenter);
    _layout->addWidget(_folder, 0, Qt::AlignCenter);
    _layout->addWidget(_concurrency, 0, Qt::AlignCenter);
    _layout->addStretch(1);

    connect(_import, &QPushButton::clicked, this, &TopActionBar::_importLinks);
    connect(_folder, &QPushButton::clicked, this, [this] { _store.pickDownloadPath(); });
    connect(&_store, &DownloadStore::changed, this, &TopActionBar::refresh);
    refresh();
}

QString TopActionBar::folderLabel() const
{
    const auto& root = _store.downloadRoot();
    return root ? QStringLiteral("مسیر دانلود: ") + *root : QStringLiteral("مسیر دانلود");
}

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
    QPointer<TopActionBar> self(this);
    QPointer<QWidget> context(window());
    DownloadStore::CourseQuestion onDuplicateCourse =
        [context](const QString& course, std::function<void(bool)> answer) {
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
        if (finished)
            finished();
    };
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

void TopActionBar::refresh()
{
    const QString label = folderLabel();
    _folder->setAccessibleName(label);
    _folder->setToolTip(_store.downloadRoot().value_or(QString()));
    relayout();
}

void TopActionBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void TopActionBar::relayout()
{
    const int available = std::max(0, width() - 2 * kMargin);
    const QFontMetrics fm(_folder->font());
    const QString label = folderLabel();
    const QString prefix = QStringLiteral("📁  ");
    const int padding = 40;
    const int full = fm.horizontalAdvance(prefix + label) + padding;
    const int besides = _import->sizeHint().width() + _concurrency->sizeHint().width() + 2 * kSpacing;
    // One row while the folder's label still reads well; otherwise a column.
    const bool oneRow = available - besides >= std::min(full, 260);
    _layout->setDirection(oneRow ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    const int room = oneRow ? std::min(full, available - besides) : std::min(full, available);
    _folder->setFixedWidth(std::max(80, room));
    // Paths are Latin: they keep their order inside the Persian label (first-strong isolate).
    const auto& root = _store.downloadRoot();
    const QString elidedRoot = root ? fm.elidedText(*root, Qt::ElideMiddle,
                                                    std::max(20, room - padding
                                                                     - fm.horizontalAdvance(prefix + QStringLiteral("مسیر دانلود: "))))
                                    : QString();
    _folder->setText(prefix + (root ? QStringLiteral("مسیر دانلود: ") + QChar(0x2068) + elidedRoot + QChar(0x2069)
                                    : QStringLiteral("مسیر دانلود")));
}
