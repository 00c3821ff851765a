#pragma once

// The session's state, shared by the engine's thread (through CurlSession, under `_mutex`) and
// the transfer thread, which runs the transfers (job.h) on their connections (connection.h).
// Only curl_session.cpp includes it.

#include "engine/curl_session.h"
#include "engine/job.h"
#include "engine/session_context.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

class CurlSession::State
{
    friend class CurlSession;

    struct Rename
    {
        quint64 serial;
        QByteArray part;
        std::vector<QByteArray> targets;
        QByteArray folder;
        bool sync;
        std::shared_ptr<FileGate> gate;
    };
    using Jobs = std::map<quint64, std::unique_ptr<session_detail::Job>>;

    void wake()
    {
        if (_multi)
            curl_multi_wakeup(_multi);
    }

    void run();
    void apply(std::vector<TransferStart>& starts, std::vector<quint64>& cancels, std::vector<Rename>& newRenames);
    void applyRenames(std::vector<Rename>& newRenames);
    // Ends the transfer with `done`, when there is one, and reports it.
    void end(Jobs::iterator it, std::optional<TransferEvent> done);
    void flushParts();
    void reportProgress(bool force);
    void publish();
    void shutDown();

    // Shared with the engine's thread, under `_mutex`.
    std::mutex _mutex;
    std::condition_variable _exitedSignal;
    std::condition_variable _eventsSignal; // the outbox has something
    QObject* _receiver = nullptr;
    std::function<void()> _onEvents;
    std::vector<TransferEvent> _outbox;
    std::vector<TransferStart> _starts;
    std::vector<quint64> _cancels;
    std::vector<std::pair<quint64, quint64>> _connDrops;
    std::vector<Rename> _renames;
    bool _quit = false;
    bool _exited = false;
    CURLM* _multi = nullptr;
    std::thread _thread;
    PartFile::SyncData _syncData;

    // The thread's own (but for the speed limit's rate, set from any thread). Before the jobs:
    // their connections hold places in the speed limit's turns until they go.
    session_detail::SessionContext _context;
    Jobs _jobs;
    std::chrono::steady_clock::time_point _lastProgress{};
};
