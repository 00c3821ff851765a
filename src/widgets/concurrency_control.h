#pragma once

#include <QFrame>

class DownloadStore;
class QLabel;
class QToolButton;

// The concurrency limit with a minus and a plus button; both are off while downloads run.
class ConcurrencyControl final : public QFrame
{
    Q_OBJECT

public:
    explicit ConcurrencyControl(DownloadStore& store, QWidget* parent = nullptr);

    QToolButton* decreaseButton() const { return _decrease; }
    QToolButton* increaseButton() const { return _increase; }
    QString valueText() const;

private:
    void refresh();

    DownloadStore& _store;
    QToolButton* _decrease = nullptr;
    QToolButton* _increase = nullptr;
    QLabel* _value = nullptr;
};
