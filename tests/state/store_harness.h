#pragma once

// A store on a manual clock with a scripted clipboard and folder picker, a temporary download
// folder and the queue file of Qt's test-mode data folder; shared by the store's tests.

#include "platform/clipboard_source.h"
#include "services/course_url_parser.h"
#include "services/persistence_service.h"
#include "state/download_store.h"
#include "platform/folder_picker.h"
#include "support/manual_time_source.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

class DownloadStoreTestAccess
{
public:
    // The units the engine runs: the list's, through its start policy.
    static QList<QueueUnit> buildQueueUnits(const DownloadStore& s)
    {
        return s._manager->startPolicy().filter(s._buildQueueUnits());
    }
    static void nodeChanged(DownloadStore& s, DownloadNode& n) { s._onNodeChanged(n); }
    static ParsedLink withUniqueFileName(DownloadStore& s, const ParsedLink& link, const QString& root)
    {
        return s._withUniqueFileName(link, root);
    }
    static QString computeSavePath(const DownloadStore& s, const ParsedLink& link, const QString& root)
    {
        return s._computeSavePath(link, root);
    }
    static void insert(DownloadStore& s, const ParsedLink& link, const QString& root, DownloadStatus status,
                       qint64 knownSize = 0)
    {
        s._insertParsedLink(link, root, status, knownSize);
    }
    static qint64 idCounter(const DownloadStore& s) { return s._idCounter; }
    static DownloadManager& manager(DownloadStore& s) { return *s._manager; }
};

namespace store_test {

using S = DownloadStatus;

// "TAG" stands for the site tag in test texts.
inline QString t(const QString& text)
{
    return QString(text).replace(QStringLiteral("TAG"), CourseUrlParser::siteTag);
}

inline QStringList tl(const QStringList& texts)
{
    QStringList out;
    for (const QString& text : texts)
        out.append(t(text));
    return out;
}

inline QString queueFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("velmora_queue.json"));
}

// Test mode and a clean queue file; call from initTestCase.
inline void useTestDataFolder(const QString& name)
{
    // The test-mode folders lie under the home folder, which every run of the same test shares,
    // from any checkout on the machine: two runs at once would load, rewrite and remove each
    // other's queue file. A private home per run keeps them apart; it is removed at exit.
    static QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("VelmoraTests"));
    QCoreApplication::setApplicationName(name);
}

inline void removeQueueFile()
{
    PersistenceService::waitForPendingSaves();
    QFile::remove(queueFilePath());
}

inline void writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

inline QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A queue-file record of a folder with `children`, or of a file.
inline QJsonObject folderRecord(const QString& id, const QString& name, const QJsonArray& children)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("type"), QStringLiteral("folder")},
                       {QStringLiteral("isExpanded"), true},
                       {QStringLiteral("children"), children}};
}
inline QJsonObject fileRecord(const QString& id, const QString& name, const QString& url, const QString& savePath,
                              const QString& status)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("type"), QStringLiteral("video")},
                       {QStringLiteral("url"), url},
                       {QStringLiteral("savePath"), savePath},
                       {QStringLiteral("status"), status}};
}
inline QByteArray queueFileText(const QString& downloadRoot, int maxConcurrent, const QJsonArray& courses)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("downloadRoot"), downloadRoot},
                                     {QStringLiteral("maxConcurrent"), maxConcurrent},
                                     {QStringLiteral("courses"), courses}})
        .toJson(QJsonDocument::Compact);
}

inline QString statusText(S s)
{
    return downloadStatusName(s);
}

// Path of a node in the tree: names joined by "/".
inline QString treePath(const DownloadNode* node)
{
    QStringList names{node->name};
    for (const DownloadNode* a : node->ancestors())
        names.prepend(a->name);
    return names.join(u'/');
}

// Every file of the store as "course/folder/file=status", in tree order.
inline QStringList describeFiles(const DownloadStore& store)
{
    QStringList out;
    for (const DownloadNode* f : store.allFiles())
        out.append(treePath(f) + u'=' + statusText(f->status));
    return out;
}

inline QStringList rootNames(const DownloadStore& store)
{
    QStringList out;
    for (const auto& r : store.courses())
        out.append(r->name);
    return out;
}

inline DownloadNode* findNode(const DownloadStore& store, const QString& path)
{
    std::function<DownloadNode*(DownloadNode*)> walk = [&](DownloadNode* n) -> DownloadNode* {
        if (treePath(n) == path)
            return n;
        for (const auto& c : n->children) {
            if (DownloadNode* found = walk(c.get()))
                return found;
        }
        return nullptr;
    };
    for (const auto& r : store.courses()) {
        if (DownloadNode* found = walk(r.get()))
            return found;
    }
    return nullptr;
}

class ScriptedClipboard final : public ClipboardSource
{
public:
    QString text;
    void readText(std::function<void(QString)> done) override { done(text); }
};

class ScriptedFolderPicker final : public FolderPicker
{
public:
    std::optional<QString> answer;
    QStringList titles;
    QStringList startFolders;
    void chooseFolder(const QString& title, const QString& startFolder,
                      std::function<void(std::optional<QString>)> done) override
    {
        titles.append(title);
        startFolders.append(startFolder);
        done(answer);
    }
};

struct StoreHarness
{
    // `disk`: how much room the engine finds on the disks; none: the real disks.
    explicit StoreHarness(std::shared_ptr<const FreeSpaceSource> disk = {}) : freeSpace(std::move(disk)) { create(); }

    // A new store over the same clock, clipboard, picker and folder; true once its start-up is done.
    bool create()
    {
        store.reset();
        store = std::make_unique<DownloadStore>(time, clipboard, picker, nullptr, freeSpace);
        changes = 0;
        QObject::connect(store.get(), &DownloadStore::changed, store.get(), [this] { ++changes; });
        return QTest::qWaitFor([this] { return changes > 0; }, 10000);
    }

    // Points the store at the temporary folder (as the user would through the picker).
    void useTempFolder()
    {
        picker.answer = root();
        store->pickDownloadPath();
    }

    QString root() const { return QDir::cleanPath(dir.path()); }
    QString path(const QString& relative) const { return root() + u'/' + t(relative); }

    // Imports with the given answers and waits for its end (the disk is asked off the window's
    // thread); records every question asked.
    ImportResult import(const QStringList& links, bool courseAnswer = false, bool normalAnswer = false)
    {
        auto result = std::make_shared<ImportResult>(ImportResult{-1, -1});
        store->addLinksWithDuplicateHandling(
            tl(links),
            [this, courseAnswer](const QString& name, std::function<void(bool)> answer) {
                questions.append(QStringLiteral("course ") + name);
                answer(courseAnswer);
            },
            [this, normalAnswer](int count, std::function<void(bool)> answer) {
                questions.append(QStringLiteral("normal ") + QString::number(count));
                answer(normalAnswer);
            },
            [result](ImportResult r) { *result = r; });
        if (store->isLoaded())
            (void)QTest::qWaitFor([&result] { return result->added >= 0; }, 10000);
        return *result;
    }

    // Saves that reached the disk since the last call.
    quint64 newSaves()
    {
        PersistenceService::waitForPendingSaves();
        const quint64 now = PersistenceService::writtenSaveCount();
        const quint64 delta = now - savesSeen;
        savesSeen = now;
        return delta;
    }

    std::shared_ptr<const FreeSpaceSource> freeSpace;
    ManualTimeSource time;
    ScriptedClipboard clipboard;
    ScriptedFolderPicker picker;
    QTemporaryDir dir;
    std::unique_ptr<DownloadStore> store;
    int changes = 0;
    QStringList questions;
    quint64 savesSeen = PersistenceService::writtenSaveCount();
};

} // namespace store_test
