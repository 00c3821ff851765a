#pragma once

#include "platform/desktop_notifier.h"

// The desktop's own notifications: the tray icon's message while a tray shows the icon,
// otherwise the freedesktop notification service on the session bus. Failures go unnoticed:
// a missed notification must not disturb the downloads.
class SystemNotifier final : public DesktopNotifier
{
public:
    void notify(const QString& title, const QString& message) override;

    // The message as a notification body: notification servers may read the body as markup, so
    // "<", ">" and "&" (in a course's name, say) are escaped and shown as they are.
    static QString bodyText(const QString& message);
};
