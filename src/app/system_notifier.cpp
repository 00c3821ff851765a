#include "app/system_notifier.h"

#include "app/single_instance.h"
#include "app/window_service.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace {
constexpr int kShowMs = 8000;
} // namespace

QString SystemNotifier::bodyText(const QString& message)
{
    return message.toHtmlEscaped();
}

void SystemNotifier::notify(const QString& title, const QString& message)
{
    // The tray's message goes to the same notification servers (or a label that reads markup).
    const QString body = bodyText(message);
    QSystemTrayIcon* tray = WindowService::instance().trayIcon();
    if (tray && tray->isVisible() && QSystemTrayIcon::supportsMessages()) {
        tray->showMessage(title, body, tray->icon(), kShowMs);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), SingleInstance::applicationId());
    call << QStringLiteral("ولمورا") << uint(0) << SingleInstance::applicationId() << title << body
         << QStringList() << hints << kShowMs;
    // Fire and forget: no answer is awaited, so a missing service costs nothing.
    QDBusConnection::sessionBus().send(call);
}
