#pragma once

#include "state/desktop_notifier.h"

// The desktop's own notifications: the tray icon's message while a tray shows the icon,
// otherwise the freedesktop notification service on the session bus. Failures go unnoticed:
// a missed notification must not disturb the downloads.
class SystemNotifier final : public DesktopNotifier
{
public:
    void notify(const QString& title, const QString& message) override;
};
