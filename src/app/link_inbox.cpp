#include "app/link_inbox.h"

#include "state/download_store.h"

#include <QPointer>
#include <QTimer>

LinkInbox::LinkInbox(DownloadStore& store, Import import, QObject* parent)
    : QObject(parent), _store(store), _import(std::move(import))
{
    // The folder is settled together with the loaded list (one notification at the end of the
    // store's start-up); links imported before that would be filed under the current directory.
    connect(&_store, &DownloadStore::changed, this, &LinkInbox::_next);
}

void LinkInbox::receive(const QString& text)
{
    _queue.enqueue(text);
    // In the next turn of the event loop: the window that came forward for the links is drawn
    // before their import begins.
    QTimer::singleShot(0, this, &LinkInbox::_next);
}

void LinkInbox::_next()
{
    if (_running || _queue.isEmpty() || !_store.downloadRoot())
        return;
    _running = true;
    QPointer<LinkInbox> self(this);
    auto finished = std::make_shared<bool>(false);
    _import(_queue.dequeue(), [self, finished] {
        // A continuation called twice counts once.
        if (*finished || !self)
            return;
        *finished = true;
        self->_running = false;
        self->_next();
    });
}
