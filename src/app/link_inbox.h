#pragma once

#include <QObject>
#include <QQueue>
#include <QString>

#include <functional>

class DownloadStore;

// Links that come from outside the window (the command line, a later start of the program):
// each batch goes through the window's import, with its questions and its notice, once the store
// has loaded the list and settled its download folder, and one batch at a time, in the order they
// came.
class LinkInbox final : public QObject
{
    Q_OBJECT

public:
    // Runs one import of `text` and calls `finished` once it is over (after its questions).
    using Import = std::function<void(const QString& text, std::function<void()> finished)>;

    // `store` must outlive the inbox.
    LinkInbox(DownloadStore& store, Import import, QObject* parent = nullptr);

    void receive(const QString& text);
    // Batches not yet handed to the import, the running one excluded.
    qsizetype waiting() const { return _queue.size(); }

private:
    void _next();

    DownloadStore& _store;
    Import _import;
    QQueue<QString> _queue;
    bool _running = false;
};
