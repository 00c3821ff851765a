#pragma once

#include <QString>

#include <functional>
#include <optional>

class QObject;

// The system's power requests: suspending and shutting the computer down. The program asks the
// desktop's login manager; tests put a stand-in in its place.
class LoginManager
{
public:
    enum class Request { suspend, powerOff };

    virtual ~LoginManager() = default;

    // Sends the request and calls `done` on `context`'s thread with nothing when the system took
    // it, or with the reason it was refused. `done` is never called once `context` is gone.
    virtual void request(Request request, QObject* context,
                         std::function<void(std::optional<QString> refusal)> done) = 0;
};
