#pragma once

// One file's transfer as the window's thread keeps it, and the token that stops it. Included by
// the engine's own files only.

#include "engine/curl_session.h"
#include "engine/download_manager.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

struct DownloadManager::CancelToken
{
    bool cancelled = false;
    QString reason;
    std::function<void()> abort;

    void cancel(const QString& why)
    {
        if (cancelled)
            return;
        cancelled = true;
        reason = why;
        if (abort)
            abort();
    }
};

// One file's transfer as this thread sees it. The transfer thread runs it from its start until
// it reports it done; the record stays until then, and its files stay held, even when the
// engine has already given it up.
class DownloadManager::Transfer
{
public:
    // `stallTimeoutMs` is the engine's setting, read at every check.
    Transfer(quint64 serial, DownloadNode& node, std::function<void()> done, TimeSource& time,
             const qint64& stallTimeoutMs);

    const quint64 serial;
    const NodeRef node;
    const QString id;
    const QString target;
    const QString partPath;
    const std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
    std::function<void()> done;
    bool atSession = false; // the transfer thread has it and has not yet reported it done
    bool finishing = false; // complete and on disk, waiting for its final name
    bool ended = false;     // its end is reported (or it went quietly)

    // The transfer thread owes a report of it: it was given up and has not yet reported its part
    // closed, or it is taking its final name.
    bool owesReport() const { return (ended && atSession) || finishing; }

    // What the session is given to run it, besides its link, offset, version and settings.
    TransferStart request() const;
    // Ends it on the transfer thread at once, even inside a write; under the gate, so that a
    // finished part either took its name before this or never does.
    void cancelAtSession();
    // Ends it without a report, as a dying engine does.
    void dropQuietly();
    // For a clear that deletes its files: the transfer thread then neither opens nor renames them.
    void closeGate();
    const std::shared_ptr<FileGate>& gate() const { return _gate; }

    // The receive time-out counts from now. When nothing arrives for that long `onStalled` is
    // told; of a file on several connections, a connection that received nothing that long goes
    // through `dropConnection`, and the others take its range.
    void watch(QObject* context, std::function<void()> onStalled, std::function<void(quint64)> dropConnection);
    void stopWatching() { _watchdog.cancel(); }
    // Something arrived: a head, or bytes.
    void noteActivity() { _lastActivity = _time.now(); }
    // A progress report: bytes, and which connections received or are held back by the speed limit.
    void noteProgress(const TransferEvent& event);

    // The next names the finished part may take: its target (`withTarget`), then the names of
    // second copies that `isTaken` does not rule out. Empty when no name is left.
    std::vector<QByteArray> nextNames(bool withTarget, const std::function<bool(const QString&)>& isTaken);
    // The copy number the offered name `taken` stands for (1: the target).
    int copyNumberOf(const QString& taken) const;

private:
    void _checkStall();

    TimeSource& _time;
    const qint64& _stallTimeoutMs;
    // Set to end the transfer on the transfer thread at once, even inside a write.
    std::shared_ptr<std::atomic<bool>> _cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<FileGate> _gate = std::make_shared<FileGate>();
    qint64 _lastActivity = 0;
    // Of a file on several connections: when each connection last received something.
    std::map<quint64, qint64> _connectionActivity;
    // As last reported: the speed limit holds the transfer back (of a file on several
    // connections: those of `_heldConnections`). Time held does not count towards a stall.
    bool _held = false;
    std::vector<quint64> _heldConnections;
    TimerHandle _watchdog;
    QObject* _watchContext = nullptr;
    std::function<void()> _onStalled;
    std::function<void(quint64)> _dropConnection;
    // The names offered last (with the copy number each stands for, 1: the target), and the
    // copy number to offer next.
    std::vector<std::pair<int, QString>> _offeredNames;
    int _nextCopy = 2;
};
