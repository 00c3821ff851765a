#pragma once

#include <QString>

// A desktop notification (the tray's message or the desktop's notification service) as the
// core sees it. The application supplies the real one; tests record what would be shown.
class DesktopNotifier
{
public:
    virtual ~DesktopNotifier() = default;
    virtual void notify(const QString& title, const QString& message) = 0;
};
