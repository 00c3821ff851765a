#pragma once

#include "platform/login_manager.h"

#include <QObject>

// Suspends and shuts the computer down through the desktop's login manager on the system bus
// (org.freedesktop.login1), and tells when the computer wakes up again.
class Login1Manager final : public QObject, public LoginManager
{
    Q_OBJECT

public:
    explicit Login1Manager(QObject* parent = nullptr);

    // Suspend or PowerOff, interactive: the system may ask the user to authenticate. An error
    // answer, or no system bus, is a refusal.
    void request(Request request, QObject* context,
                 std::function<void(std::optional<QString> refusal)> done) override;

Q_SIGNALS:
    // The computer woke from sleep.
    void resumed();

private Q_SLOTS:
    void _onPrepareForSleep(bool sleeping);
};
