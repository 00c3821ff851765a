/*
 * Asks the login manager on the system bus to suspend or power off, and turns its sleep signal
 * into `resumed`. A request returns at once; its outcome reaches `done` later from the event loop,
 * as an error text for a refusal or `nullopt` for an answer without error. The caller's `context`
 * bounds the wait: once it is destroyed, `done` is no longer called.
 */
#include "app/login1_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QTimer>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

Login1Manager::Login1Manager(QObject* parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected())
        bus.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this,
                    SLOT(_onPrepareForSleep(bool)));
}

void Login1Manager::_onPrepareForSleep(bool sleeping)
{
    // The signal comes twice per sleep: with true just before it and with false after waking, so
    // only false is passed on.
    if (!sleeping)
        Q_EMIT resumed();
}

void Login1Manager::request(Request request, QObject* context,
                            std::function<void(std::optional<QString> refusal)> done)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        const QString reason = bus.lastError().isValid() ? bus.lastError().message()
                                                         : QStringLiteral("no system bus");
        // Put off to the event loop, so that `done` never runs inside `request`, just as with a
        // real answer from the bus.
        QTimer::singleShot(0, context, [done = std::move(done), reason] {
            if (done)
                done(reason);
        });
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kPath, kInterface,
        request == Request::suspend ? QStringLiteral("Suspend") : QStringLiteral("PowerOff"));
    call << true; // interactive
    // The watcher is a child of `context` and goes with it, which also drops an answer still
    // pending.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, done = std::move(done)] {
                         // Deleted later, not here: the watcher is still emitting `finished`, and
                         // its reply is read below.
                         watcher->deleteLater();
                         const QDBusPendingReply<> reply = *watcher;
                         if (!done)
                             return;
                         if (reply.isError())
                             done(reply.error().message());
                         else
                             done(std::nullopt);
                     });
}
