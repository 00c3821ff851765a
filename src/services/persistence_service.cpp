#include "services/persistence_service.h"

#include "platform/folder_sync.h"
#include "utils/thread_handoff.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimeZone>
#include <QWaitCondition>
#include <QtConcurrent/QtConcurrentRun>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

using Json = nlohmann::ordered_json;

namespace {

const QString kFileName = QStringLiteral("velmora_queue.json");

// An unreadable queue file is kept beside it under a name with the time, in UTC, at which it
// was set aside, e.g. "velmora_queue.unreadable-2026-12-15T063000Z.json", so the names sort by
// age. Only the newest few are kept.
const QString kAsidePrefix = QStringLiteral("velmora_queue.unreadable-");
const QString kAsideTimeFormat = QStringLiteral("yyyy-MM-dd'T'HHmmss");
constexpr int kAsideKept = 3;

// How deep arrays and objects may nest in the file. A course sits two levels down (the top
// object and "courses"), each level of its tree adds a record and its "children", and the rest
// leaves room for unknown values inside the deepest record. Anything deeper makes the file
// unreadable; the bound keeps a damaged file from building a document too deep to handle.
constexpr int kMaxNesting = 2 * (DownloadNode::maxRecordDepth + 1) + 64;

std::atomic<quint64> g_writtenSaves{0};
std::atomic<quint64> g_failedSaves{0};

// What the queue file is known to hold: the fingerprint of the state it reads back as, and the
// file's size and time of change when that was learnt (by writing it or reading it). A save of
// the same state to a file that has not changed since is not written again, so that the last
// save of a long, unchanged list (at exit, say) costs a walk instead of a rewrite. Only the
// worker thread touches it.
struct FileMark
{
    QString path;
    QByteArray fingerprint;
    qint64 size = -1;
    QDateTime modified;
};
std::optional<FileMark> g_fileMark;

// One thread, so that saves (and loads) run one after another in the order they were asked for.
QThreadPool* worker()
{
    static QThreadPool* const pool = [] {
        // Deliberately never deleted: saves may still be queued while static objects are torn
        // down. The application waits for them when it shuts down instead.
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        qAddPostRoutine(PersistenceService::waitForPendingSaves);
        return p;
    }();
    return pool;
}

// Requests are queued on the worker under this lock, so that the queue's order is the order in
// which they were made, and `lastSave` is the flag of the newest request when that is a save.
struct Requests
{
    QMutex mutex;
    // Set when a newer save was requested right after this one, with no load between them: the
    // newer save writes a later state and nobody reads the file in between, so this one can be
    // dropped. A load in between must see this save, so a load clears `lastSave`.
    std::shared_ptr<std::atomic<bool>> lastSave;
};

Requests& requests()
{
    static Requests instance;
    return instance;
}

QByteArray fingerprint(const PersistenceService::Snapshot& snapshot)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const auto addNumber = [&hash](qint64 value) {
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(&value), sizeof value));
    };
    // Each text with its length first, an absent one as -1: no two states give the same bytes.
    const auto addText = [&](const std::optional<QString>& text) {
        if (!text) {
            addNumber(-1);
            return;
        }
        addNumber(text->size());
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(text->constData()),
                                    text->size() * qsizetype(sizeof(QChar))));
    };
    addText(snapshot.downloadRoot);
    addNumber(snapshot.maxConcurrent);
    addNumber(snapshot.rootCount);
    for (const auto& r : snapshot.records) {
        addText(r.id);
        addText(r.name);
        addNumber(qint64(r.type));
        addText(r.url);
        addText(r.savePath);
        addNumber(qint64(r.status));
        addNumber(r.isExpanded ? 1 : 0);
        addNumber(r.childCount);
        addText(r.validator);
    }
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    snapshot.settings.writeJson(settings);
    hash.addData(QByteArrayView(settings.dump()));
    return hash.result();
}

// Notes what the file at `path` now holds; on the worker.
void markFile(const QString& path, QByteArray print)
{
    const QFileInfo info(path);
    if (!info.isFile()) {
        g_fileMark.reset();
        return;
    }
    g_fileMark = FileMark{path, std::move(print), info.size(), info.lastModified()};
}

// Whether the file at `path` still holds the state with this fingerprint; on the worker.
bool fileHolds(const QString& path, const QByteArray& print)
{
    if (!g_fileMark || g_fileMark->path != path || g_fileMark->fingerprint != print)
        return false;
    const QFileInfo info(path);
    return info.isFile() && info.size() == g_fileMark->size && info.lastModified() == g_fileMark->modified;
}

bool isBlank(const QByteArray& bytes)
{
    for (const char c : bytes) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
            return false;
    }
    return true;
}

std::unique_ptr<DownloadNode> rebuild(const std::vector<PersistenceService::Snapshot::Record>& records,
                                      std::size_t& index, DownloadNode* parent)
{
    if (index >= records.size())
        return nullptr;
    const auto& r = records[index++];
    auto node = std::make_unique<DownloadNode>(
        r.id, r.name, r.type,
        DownloadNode::Options{.url = r.url,
                              .savePath = r.savePath,
                              .parent = parent,
                              .status = r.status,
                              .isExpanded = r.isExpanded,
                              .validator = r.validator});
    node->children.reserve(
        std::min(std::size_t(std::max<qsizetype>(r.childCount, 0)), records.size() - index));
    for (qsizetype i = 0; i < r.childCount; ++i) {
        std::unique_ptr<DownloadNode> child = rebuild(records, index, node.get());
        if (!child)
            return nullptr;
        node->children.push_back(std::move(child));
    }
    return node;
}

// The JSON text of a snapshot; empty when the snapshot is inconsistent. Each course is rebuilt
// as a detached tree so that the node record has one definition (DownloadNode::toJson), and is
// dumped on its own, which keeps only one course's JSON document in memory at a time.
std::string serializeText(const PersistenceService::Snapshot& snapshot)
{
    constexpr auto dumpCompact = [](const Json& value, std::string& out) {
        // Compact, with non-ASCII characters written as UTF-8 rather than escaped.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    try {
        std::string text;
        // A record takes a few hundred bytes; guessing high saves copying the text as it grows.
        text.reserve(256 + snapshot.records.size() * 400);
        text += "{\"downloadRoot\":";
        dumpCompact(snapshot.downloadRoot ? Json(snapshot.downloadRoot->toStdString())
                                          : Json(nullptr),
                    text);
        text += ",\"maxConcurrent\":";
        dumpCompact(Json(snapshot.maxConcurrent), text);
        text += ",\"courses\":[";
        std::size_t index = 0;
        for (qsizetype i = 0; i < snapshot.rootCount; ++i) {
            const std::unique_ptr<DownloadNode> root = rebuild(snapshot.records, index, nullptr);
            if (!root)
                return {};
            if (i > 0)
                text += ',';
            dumpCompact(root->toJson(), text);
        }
        text += ']';
        // The settings follow the list, each key only when it is not the default.
        Json settings = Json::object();
        snapshot.settings.writeJson(settings);
        for (const auto& [key, value] : settings.items()) {
            text += ",\"" + key + "\":";
            dumpCompact(value, text);
        }
        text += '}';
        return text;
    } catch (const nlohmann::json::exception&) {
        // Saves run on the worker thread, which nothing may leave by an exception: no text, and
        // the file keeps what it holds.
        return {};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::size_t countNodes(const DownloadNode& node)
{
    std::size_t count = 1;
    for (const auto& child : node.children)
        count += countNodes(*child);
    return count;
}

void collect(const DownloadNode& node, std::vector<PersistenceService::Snapshot::Record>& out)
{
    out.push_back({node.id, node.name, node.type, node.url, node.savePath, node.status,
                   node.isExpanded, qsizetype(node.children.size()), node.validator});
    for (const auto& child : node.children)
        collect(*child, out);
}

// Reads the value of an optional top-level string; false when it has another type.
bool readOptionalString(const Json& top, const char* key, std::optional<QString>& out)
{
    const auto it = top.find(key);
    if (it == top.end() || it->is_null())
        return true;
    if (!it->is_string())
        return false;
    const auto& s = it->get_ref<const std::string&>();
    out = QString::fromUtf8(s.data(), qsizetype(s.size()));
    return true;
}

// Thrown out of the parser when whoever waits for a load gives up on it.
struct Abandoned
{
};

std::optional<PersistedState> parseState(const QByteArray& bytes, const std::atomic<bool>* abandoned)
{
    PersistedState state;
    bool badCourse = false;
    bool inCourses = false;
    bool tooDeep = false;
    // Each course is turned into nodes as soon as its record has been read and then dropped
    // from the document, so only one course's JSON is held in memory at a time.
    const Json::parser_callback_t takeCourses = [&](int depth, Json::parse_event_t event,
                                                    Json& parsed) {
        if (abandoned && abandoned->load(std::memory_order_relaxed))
            throw Abandoned{};
        if (event == Json::parse_event_t::object_start ||
            event == Json::parse_event_t::array_start) {
            // `depth` counts the enclosing values. Refusing to keep a value also keeps
            // everything inside it out of the document, so nothing deep is ever built.
            if (depth >= kMaxNesting) {
                tooDeep = true;
                return false;
            }
            return true;
        }
        if (depth == 1 && event == Json::parse_event_t::key) {
            inCourses = parsed.get_ref<const std::string&>() == "courses";
            if (inCourses) // a repeated key: the last one counts, as in any JSON reader
                state.courses.clear();
            return true;
        }
        if (inCourses && depth == 2 && event == Json::parse_event_t::object_end) {
            // One bad record anywhere discards the whole file.
            std::unique_ptr<DownloadNode> root = DownloadNode::fromJson(parsed, nullptr);
            if (root)
                state.courses.push_back(std::move(root));
            else
                badCourse = true;
            return false;
        }
        return true;
    };

    // Without exceptions: a malformed text, including one that is not valid UTF-8, comes back
    // as a discarded value.
    const Json top = Json::parse(bytes.constBegin(), bytes.constEnd(), takeCourses, false);
    if (badCourse || tooDeep || top.is_discarded() || !top.is_object())
        return std::nullopt;

    if (!readOptionalString(top, "downloadRoot", state.downloadRoot))
        return std::nullopt;

    if (const auto it = top.find("maxConcurrent"); it != top.end() && !it->is_null()) {
        // A number with a fraction part, even 2.0, is not a limit.
        if (it->is_number_unsigned()) {
            const auto value = it->get<std::uint64_t>();
            if (value > std::uint64_t(std::numeric_limits<qint64>::max()))
                return std::nullopt;
            state.maxConcurrent = qint64(value);
        } else if (it->is_number_integer()) {
            state.maxConcurrent = it->get<std::int64_t>();
        } else {
            return std::nullopt;
        }
    }

    state.settings = AppSettings::fromJson(top, state.unreadableSettings);

    // The course records were taken out while reading; anything left here was no record.
    const auto courses = top.find("courses");
    if (courses == top.end() || courses->is_null())
        state.courses.clear();
    else if (!courses->is_array() || !courses->empty())
        return std::nullopt;
    return state;
}

// What reading the queue file found: a state, or nothing; `unreadable` when a file is there
// whose content is lost if it is replaced (not for a missing or blank file).
struct ReadResult
{
    std::optional<PersistedState> state;
    bool unreadable = false;
};

ReadResult readQueueFile(const QString& path, const std::atomic<bool>* abandoned = nullptr)
{
    try {
        QFile file(path);
        if (!file.exists())
            return {};
        if (!file.open(QIODevice::ReadOnly))
            return {std::nullopt, true};
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return {std::nullopt, true};
        // Nothing to read: no need to ask the parser, and nothing to keep.
        if (isBlank(bytes))
            return {};
        ReadResult result{parseState(bytes, abandoned)};
        result.unreadable = !result.state;
        return result;
    } catch (const Abandoned&) {
        return {}; // nobody waits for it; the file is as good as it was
    } catch (const nlohmann::json::exception&) {
        // Read on the worker thread, which nothing may leave by an exception: a file the JSON
        // reader cannot take, or one too large for memory, is unreadable.
        return {std::nullopt, true};
    } catch (const std::bad_alloc&) {
        return {std::nullopt, true};
    }
}

QString asideName(const QDateTime& utc)
{
    return kAsidePrefix + utc.toString(kAsideTimeFormat) + QStringLiteral("Z.json");
}

// The time in the name of a copy; invalid for any other name.
QDateTime asideTime(const QString& name)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(kAsidePrefix) +
        QStringLiteral(R"((\d{4}-\d\d-\d\dT\d{6})Z\.json)")));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return {};
    const QDateTime time = QDateTime::fromString(match.captured(1), kAsideTimeFormat);
    return time.isValid() ? QDateTime(time.date(), time.time(), QTimeZone(0)) : QDateTime();
}

// The copies beside the queue file in `folder`, oldest first.
QStringList asideCopies(const QDir& folder)
{
    QStringList names = folder.entryList({kAsidePrefix + QLatin1Char('*')},
                                         QDir::Files | QDir::Hidden, QDir::Name);
    names.removeIf([](const QString& name) { return !asideTime(name).isValid(); });
    return names;
}

// Moves the unreadable file at `path` aside and removes all but the newest few such copies;
// yields the copy's path, or nothing when the file could not be moved.
std::optional<QString> setAside(const QString& path)
{
    const QDir folder = QFileInfo(path).dir();
    QDateTime stamp = QDateTime::currentDateTimeUtc();
    // The new copy is named after the newest one when its time is not later (two in one
    // second, or a clock put back), so every copy has its own name and the names keep the order.
    if (const QStringList copies = asideCopies(folder); !copies.isEmpty()) {
        const QDateTime newest = asideTime(copies.last());
        if (stamp.secsTo(newest) >= 0)
            stamp = newest.addSecs(1);
    }
    const QString target = folder.filePath(asideName(stamp));
    // Never over an existing file (Qt's rename refuses to replace one).
    if (!QFile::rename(path, target))
        return std::nullopt;
    QStringList copies = asideCopies(folder);
    while (copies.size() > kAsideKept)
        QFile::remove(folder.filePath(copies.takeFirst()));
    return target;
}

// The one line that tells the user the list starts empty and where the old one went.
void reportUnreadable(const QString& path, const std::optional<QString>& aside)
{
    const QByteArray line =
        aside ? "velmora: the queue file could not be read and was moved to " +
                    QFile::encodeName(*aside) + "; starting with an empty list\n"
              : "velmora: the queue file " + QFile::encodeName(path) +
                    " could not be read, nor moved aside; starting with an empty list\n";
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    std::fflush(stderr);
}

// One line per setting whose value could not be read; the rest of the file is used.
void reportUnreadableSettings(const QString& path, const QStringList& keys)
{
    for (const QString& key : keys) {
        const QByteArray line = "velmora: the setting \"" + key.toUtf8() + "\" in the queue file " +
                                QFile::encodeName(path) + " could not be read; using its default\n";
        std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    }
    std::fflush(stderr);
}

} // namespace

// The result of a load, handed over once: to the load's `done` through the event loop, or to
// takeLoaded, whichever comes first.
struct PersistenceService::PendingLoad
{
    QMutex mutex;
    QWaitCondition ended;
    bool finished = false;
    bool taken = false;
    std::atomic<bool> abandoned{false};
    std::optional<PersistedState> state;

    // The state, when the load has ended and nobody took it yet.
    bool take(std::optional<PersistedState>& out)
    {
        if (!finished || taken)
            return false;
        taken = true;
        out = std::move(state);
        state.reset();
        return true;
    }
};

std::optional<QString> PersistenceService::_getFile()
{
    static QMutex mutex;
    static std::optional<QString> resolved;
    QMutexLocker lock(&mutex);
    if (resolved)
        return resolved;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return std::nullopt; // not kept: the next use tries again
    resolved = QDir(folder).filePath(kFileName);
    return resolved;
}

std::shared_ptr<PersistenceService::PendingLoad> PersistenceService::load(
    QObject* context, std::function<void(std::optional<PersistedState>)> done)
{
    // The path is resolved here, on the caller's thread; only the reading moves to the worker.
    const std::optional<QString> path = _getFile();
    auto pending = std::make_shared<PendingLoad>();

    // The watcher is a child of the context: if the context dies first, the watcher dies with
    // it and the result is never delivered.
    auto* watcher = new QFutureWatcher<void>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, pending, done = std::move(done)] {
                         watcher->deleteLater();
                         std::optional<PersistedState> state;
                         {
                             QMutexLocker lock(&pending->mutex);
                             if (!pending->take(state))
                                 return; // taken already
                         }
                         if (done)
                             done(std::move(state));
                     });
    QMutexLocker lock(&requests().mutex);
    // Every save requested before this load has to reach the file before it is read.
    requests().lastSave.reset();
    watcher->setFuture(QtConcurrent::run(worker(), handedOver([path, pending] {
        std::optional<PersistedState> state;
        if (path) {
            ReadResult read = readQueueFile(*path, &pending->abandoned);
            // The next save would replace the file, and with it the user's whole list: keep it.
            if (read.unreadable)
                reportUnreadable(*path, setAside(*path));
            else if (read.state && !read.state->unreadableSettings.isEmpty())
                reportUnreadableSettings(*path, read.state->unreadableSettings);
            g_fileMark.reset();
            // A setting that could not be read is not what the state holds: the next save rewrites it.
            if (read.state && read.state->maxConcurrent && read.state->unreadableSettings.isEmpty()) {
                markFile(*path, fingerprint(takeSnapshot(read.state->courses, read.state->downloadRoot,
                                                         *read.state->maxConcurrent, read.state->settings)));
            }
            state = std::move(read.state);
        }
        QMutexLocker ended(&pending->mutex);
        pending->state = std::move(state);
        pending->finished = true;
        pending->ended.wakeAll();
    })));
    return pending;
}

void PersistenceService::abandon(PendingLoad& load)
{
    load.abandoned = true;
    QMutexLocker lock(&load.mutex);
    load.taken = true;
}

bool PersistenceService::takeLoaded(PendingLoad& load, int timeoutMs, std::optional<PersistedState>& state)
{
    QMutexLocker lock(&load.mutex);
    QDeadlineTimer deadline(std::max(timeoutMs, 0));
    while (!load.finished) {
        if (!load.ended.wait(&load.mutex, deadline))
            break;
    }
    return load.take(state);
}

void PersistenceService::save(const std::vector<std::unique_ptr<DownloadNode>>& courses,
                              const std::optional<QString>& downloadRoot, qint64 maxConcurrent,
                              const AppSettings& settings)
{
    const std::optional<QString> path = _getFile();
    if (!path)
        return;
    Snapshot snapshot = takeSnapshot(courses, downloadRoot, maxConcurrent, settings);
    auto superseded = std::make_shared<std::atomic<bool>>(false);
    QMutexLocker lock(&requests().mutex);
    if (requests().lastSave)
        requests().lastSave->store(true);
    requests().lastSave = superseded;
    worker()->start(handedOver([path = *path, snapshot = std::move(snapshot), superseded] {
        // A newer save is queued right behind this one and will write a later state.
        if (superseded->load())
            return;
        // The file already reads back as this state: nothing to write.
        QByteArray print = fingerprint(snapshot);
        if (fileHolds(path, print)) {
            ++g_writtenSaves;
            return;
        }
        g_fileMark.reset();
        if (writeFile(path, snapshot)) {
            markFile(path, std::move(print));
            ++g_writtenSaves;
        } else {
            ++g_failedSaves;
        }
    }));
}

void PersistenceService::waitForPendingSaves()
{
    worker()->waitForDone();
}

quint64 PersistenceService::writtenSaveCount()
{
    return g_writtenSaves.load();
}

quint64 PersistenceService::failedSaveCount()
{
    return g_failedSaves.load();
}

std::optional<PersistedState> PersistenceService::loadFile(const QString& path)
{
    return readQueueFile(path).state;
}

PersistenceService::Snapshot PersistenceService::takeSnapshot(
    const std::vector<std::unique_ptr<DownloadNode>>& courses,
    const std::optional<QString>& downloadRoot, qint64 maxConcurrent, const AppSettings& settings)
{
    Snapshot snapshot;
    snapshot.downloadRoot = downloadRoot;
    snapshot.maxConcurrent = maxConcurrent;
    snapshot.settings = settings;
    std::size_t total = 0;
    for (const auto& root : courses)
        total += root ? countNodes(*root) : 0;
    snapshot.records.reserve(total);
    for (const auto& root : courses) {
        if (!root)
            continue;
        collect(*root, snapshot.records);
        ++snapshot.rootCount;
    }
    return snapshot;
}

QByteArray PersistenceService::serialize(const Snapshot& snapshot)
{
    const std::string text = serializeText(snapshot);
    return QByteArray(text.data(), qsizetype(text.size()));
}

bool PersistenceService::writeFile(const QString& path, const Snapshot& snapshot)
{
    const std::string text = serializeText(snapshot);
    if (text.empty())
        return false;
    // QSaveFile writes a temporary file and renames it over the old one only when every byte
    // arrived, so a failure part-way (full disk, killed process) leaves the old file intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        file.cancelWriting();
        return false;
    }
    if (!file.commit())
        return false;
    // The new name is only durable once the folder is: without this a power cut can bring back
    // the previous list, or no file at all after the first save.
    syncFolder(QFile::encodeName(QFileInfo(path).absolutePath()));
    return true;
}
