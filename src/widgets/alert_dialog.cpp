#include "widgets/alert_dialog.h"

#include <QAccessible>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

constexpr int kCardMaxWidth = 560;
constexpr int kCardMinWidth = 280;
constexpr int kWindowInset = 40;   // the card keeps this far from the window's sides
constexpr int kPadding = 24;

// Isolate marks only steer the layout; screen readers and text searches do without them.
QString withoutIsolates(QString text)
{
    for (char16_t mark : {u'\u2066', u'\u2067', u'\u2068', u'\u2069'})
        text.remove(QChar(mark));
    return text;
}

} // namespace

AlertDialog::AlertDialog(QWidget* context)
    : QDialog(context, Qt::Dialog | Qt::FramelessWindowHint)
    , _contextWindow(context ? context->window() : nullptr)
{
    const AppTheme theme = AppTheme::dark();
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowModality(Qt::WindowModal);
    setLayoutDirection(Qt::RightToLeft);

    _card = new QFrame(this);
    _card->setObjectName(QStringLiteral("velmoraDialogCard"));
    _card->setAttribute(Qt::WA_StyledBackground);

    _titleLabel = new QLabel(_card);
    _titleLabel->setObjectName(QStringLiteral("velmoraDialogTitle"));
    _titleLabel->setFont(theme.font(17, QFont::Bold));
    _titleLabel->setWordWrap(true);
    _titleLabel->setTextFormat(Qt::PlainText);

    _bodyLabel = new QLabel(_card);
    _bodyLabel->setObjectName(QStringLiteral("velmoraDialogBody"));
    _bodyLabel->setFont(theme.font(14));
    _bodyLabel->setWordWrap(true);
    _bodyLabel->setTextFormat(Qt::RichText);
    _bodyLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    // Long unbroken names must wrap instead of widening the card.
    QSizePolicy wrapping(QSizePolicy::Ignored, QSizePolicy::Preferred);
    wrapping.setHeightForWidth(true);
    _bodyLabel->setSizePolicy(wrapping);

    _buttonRow = new QHBoxLayout;
    _buttonRow->setSpacing(8);
    _buttonRow->addStretch(1);

    auto* cardLayout = new QVBoxLayout(_card);
    cardLayout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    cardLayout->setSpacing(0);
    cardLayout->addWidget(_titleLabel);
    cardLayout->addSpacing(16);
    cardLayout->addWidget(_bodyLabel);
    cardLayout->addSpacing(24);
    cardLayout->addLayout(_buttonRow);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The dialog's own size follows its window, not its contents.
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    outer->addStretch(1);
    outer->addWidget(_card, 0, Qt::AlignHCenter);
    outer->addStretch(1);

    if (_contextWindow)
        _contextWindow->installEventFilter(this);
    updateCardWidth();
}

AlertDialog::~AlertDialog()
{
    if (!_answered) {
        _answered = true;
        Q_EMIT answered(false);
    }
}

QString AlertDialog::isolate(const QString& text)
{
    return QChar(0x2068) + text + QChar(0x2069);
}

void AlertDialog::setTitle(const QString& title)
{
    _title = title;
    _titleLabel->setText(title);
    setWindowTitle(withoutIsolates(title));
    setAccessibleName(withoutIsolates(title));
}

void AlertDialog::setBody(const QString& body)
{
    _body = body;
    // Line height 1.6 needs rich text; the paragraph is right to left even when it starts with a
    // Latin name or a number.
    QString html = body.toHtmlEscaped();
    html.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    _bodyLabel->setText(QStringLiteral("<p dir=\"rtl\" style=\"line-height:160%; margin:0\">")
                        + html + QStringLiteral("</p>"));
    const QString plain = withoutIsolates(body);
    _bodyLabel->setAccessibleName(plain);
    setAccessibleDescription(plain);
}

void AlertDialog::setContent(QWidget* content)
{
    auto* layout = static_cast<QVBoxLayout*>(_card->layout());
    content->setParent(_card);
    int at = layout->indexOf(_bodyLabel) + 1;
    if (_body.isEmpty())
        _bodyLabel->hide();
    else
        layout->insertSpacing(at++, 16);
    layout->insertWidget(at, content);
    updateCardWidth();
}

QPushButton* AlertDialog::addButton(const QString& text, AppTheme::ButtonKind kind, bool answer)
{
    auto* button = new QPushButton(text, _card);
    // Enter presses the button that has the keyboard (the first one when the dialog opens).
    button->setAutoDefault(true);
    AppTheme::setButtonKind(button, kind);
    connect(button, &QPushButton::clicked, this,
            [this, answer] { done(answer ? QDialog::Accepted : QDialog::Rejected); });
    _buttonRow->addWidget(button);
    if (_buttons.isEmpty())
        setFocusProxy(button);   // the first (safe) choice has the keyboard at the start
    _buttons.append(button);
    return button;
}

void AlertDialog::done(int result)
{
    QDialog::done(result);
    if (!_answered) {
        _answered = true;
        Q_EMIT answered(result == QDialog::Accepted);
    }
}

void AlertDialog::presentDialog(AlertDialog* dialog, std::function<void(bool)> onAnswer)
{
    connect(dialog, &AlertDialog::answered, dialog, [dialog, onAnswer = std::move(onAnswer)](bool yes) {
        dialog->deleteLater();
        if (onAnswer)
            onAnswer(yes);
    });
    if (dialog->_contextWindow && !dialog->_contextWindow->isVisible()) {
        // A window in the tray: the question waits for it instead of floating on its own.
        dialog->_showWithWindow = true;
        return;
    }
    dialog->open();
    QAccessibleEvent shown(dialog, QAccessible::DialogStart);
    QAccessible::updateAccessibility(&shown);
}

QSize AlertDialog::sizeHint() const
{
    if (_contextWindow)
        return _contextWindow->size();
    return QDialog::sizeHint();
}

void AlertDialog::coverContextWindow()
{
    if (!_contextWindow)
        return;
    // Cover the window's content area exactly, so that the scrim dims all of it.
    setGeometry(QRect(_contextWindow->mapToGlobal(QPoint(0, 0)), _contextWindow->size()));
}

void AlertDialog::updateCardWidth()
{
    const int available = _contextWindow ? _contextWindow->width() - 2 * kWindowInset
                                         : kCardMaxWidth;
    const int width = qBound(kCardMinWidth, available, kCardMaxWidth);
    _card->setFixedWidth(width);
    // The wrapped texts decide the height; a centring layout would only ask for the size hint.
    _card->setFixedHeight(_card->layout()->totalHeightForWidth(width));
}

bool AlertDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _contextWindow && !_answered) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
            updateCardWidth();
            if (isVisible())
                coverContextWindow();
            break;
        case QEvent::Hide:
            // Goes to the tray with its window, unanswered.
            if (isVisible()) {
                _showWithWindow = true;
                setVisible(false);
            }
            break;
        case QEvent::Show:
            if (_showWithWindow) {
                _showWithWindow = false;
                open();
            }
            break;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void AlertDialog::showEvent(QShowEvent* event)
{
    updateCardWidth();
    coverContextWindow();
    QDialog::showEvent(event);
}

void AlertDialog::paintEvent(QPaintEvent*)
{
    if (!_contextWindow)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), AppTheme::dark().scrim);
}

void AlertDialog::mousePressEvent(QMouseEvent* event)
{
    // A click on the dimmed window beside the card closes the dialog without a choice.
    if (_contextWindow && !_card->geometry().contains(event->position().toPoint())) {
        reject();
        return;
    }
    QDialog::mousePressEvent(event);
}
