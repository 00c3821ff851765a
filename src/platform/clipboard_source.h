#pragma once

#include <QString>

#include <functional>

// The system clipboard as the core sees it: plain text only. The user interface supplies the
// real one; tests feed any text.
class ClipboardSource
{
public:
    virtual ~ClipboardSource() = default;
    // Calls `done` with the clipboard's plain text; an empty string when it holds no text.
    // `done` may run before this returns or later, on the caller's thread.
    virtual void readText(std::function<void(QString)> done) = 0;
};
