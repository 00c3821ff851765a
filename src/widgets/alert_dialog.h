#pragma once

#include "theme/app_theme.h"

#include <QDialog>
#include <QList>

#include <functional>

class QFrame;
class QLabel;
class QPushButton;
class QHBoxLayout;

// A modal question or notice in the program's look: a rounded card with a title, a body text and
// a row of buttons, centred over a dimmed copy of the window it belongs to. It is opened with
// open() and answers through `answered` once it has closed; it never runs an event loop of its
// own. Escape, the window's close button and a click beside the card all answer no. While its
// window is hidden (e.g. in the tray) the dialog waits hidden too and shows with the window.
class AlertDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AlertDialog(QWidget* context);
    // A dialog that goes away unanswered (its window is destroyed) answers no.
    ~AlertDialog() override;

    // The texts as the user sees them (the body's paragraphs separated by "\n").
    QString title() const { return _title; }
    QString body() const { return _body; }
    // The buttons in reading order (right to left on screen).
    QList<QPushButton*> buttons() const { return _buttons; }

    // Opens `dialog` modally over its window, calls `onAnswer` once with the answer after it has
    // closed, and deletes it afterwards. Returns the dialog, e.g. for tests to press its buttons.
    template <typename Dialog>
    static Dialog* present(Dialog* dialog, std::function<void(bool)> onAnswer)
    {
        presentDialog(dialog, std::move(onAnswer));
        return dialog;
    }

    // Marks embedded names and paths as text of their own direction, so that a Latin or mixed
    // name keeps its order inside a Persian sentence (first-strong isolate).
    static QString isolate(const QString& text);

    QSize sizeHint() const override;

Q_SIGNALS:
    // Exactly once per dialog: true for the button that says yes, false for every other way out.
    void answered(bool yes);

public Q_SLOTS:
    void done(int result) override;

protected:
    void setTitle(const QString& title);
    void setBody(const QString& body);
    // Puts `content` (form fields, say) between the body and the buttons; the dialog takes it.
    // A dialog without a body text shows the content right under the title.
    void setContent(QWidget* content);
    // Appends a button; pressing it closes the dialog with `answer`.
    QPushButton* addButton(const QString& text, AppTheme::ButtonKind kind, bool answer);

    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    static void presentDialog(AlertDialog* dialog, std::function<void(bool)> onAnswer);
    void coverContextWindow();
    void updateCardWidth();

    QWidget* _contextWindow = nullptr;
    QFrame* _card = nullptr;
    QLabel* _titleLabel = nullptr;
    QLabel* _bodyLabel = nullptr;
    QHBoxLayout* _buttonRow = nullptr;
    QList<QPushButton*> _buttons;
    QString _title;
    QString _body;
    bool _answered = false;
    bool _showWithWindow = false;   // hidden only because its window is
};
