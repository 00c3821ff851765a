#pragma once

#include "platform/login_manager.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// A stand-in for the system's login manager: it notes each power request ("suspend" or
// "powerOff") and answers at once, taking it or refusing it with `refusal`.
class FakeLoginManager final : public LoginManager
{
public:
    std::optional<QString> refusal;
    QStringList requests;
    // Told of each request as it comes.
    std::function<void(const QString&)> onRequest;

    void request(Request request, QObject*, std::function<void(std::optional<QString>)> done) override
    {
        const QString what = request == Request::suspend ? QStringLiteral("suspend") : QStringLiteral("powerOff");
        requests.append(what);
        if (onRequest)
            onRequest(what);
        done(refusal);
    }
};
