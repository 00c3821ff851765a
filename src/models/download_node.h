#pragma once

#include "models/download_status.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class DownloadNode;

// A non-owning reference to a node that knows whether the node still exists. The engine keeps
// these for nodes it works on, because the store may take a node out of the tree meanwhile.
class NodeRef
{
public:
    NodeRef() = default;
    DownloadNode* get() const { return _alive.expired() ? nullptr : _node; }
    explicit operator bool() const { return get() != nullptr; }

private:
    friend class DownloadNode;
    NodeRef(DownloadNode* node, std::weak_ptr<const void> alive)
        : _node(node), _alive(std::move(alive)) {}
    DownloadNode* _node = nullptr;
    std::weak_ptr<const void> _alive;
};

// One node of a course tree: a course root, a sub-folder or a file. A folder owns its children;
// `parent` is a plain back pointer. Nodes are compared by identity and cannot be copied.
class DownloadNode
{
public:
    // The optional constructor arguments, for designated initialisers:
    // DownloadNode("7", "a.mp4", NodeType::video, {.url = u, .savePath = p}).
    struct Options
    {
        std::optional<QString> url;
        std::optional<QString> savePath;
        DownloadNode* parent = nullptr;
        DownloadStatus status = DownloadStatus::queued;
        double progress = 0.0;
        qint64 totalBytes = 0;
        qint64 receivedBytes = 0;
        bool isExpanded = true;
        std::optional<QString> validator;
    };

    DownloadNode(QString id, QString name, NodeType type) : DownloadNode(std::move(id), std::move(name), type, Options{}) {}
    DownloadNode(QString id, QString name, NodeType type, Options options);
    DownloadNode(const DownloadNode&) = delete;
    DownloadNode& operator=(const DownloadNode&) = delete;
    ~DownloadNode();

    const QString id;
    // A file's name and where it is saved change only when its download finished under the name
    // of a second copy (a file that was not Velmora's stood at its path).
    QString name;
    const NodeType type;
    const std::optional<QString> url;
    std::optional<QString> savePath;
    std::vector<std::unique_ptr<DownloadNode>> children;
    DownloadNode* parent = nullptr;
    DownloadStatus status = DownloadStatus::queued;
    double progress = 0.0;
    qint64 speed = 0;
    qint64 totalBytes = 0;
    qint64 receivedBytes = 0;
    bool isExpanded = true;
    // File: the server's validator of the version the partial file holds (a strong ETag, else
    // a Last-Modified date), sent as If-Range when resuming so that a changed file is fetched
    // whole instead of being spliced onto old bytes. None when the server gave neither.
    std::optional<QString> validator;
    // Display state of a failed file, never saved: why its last transfer failed, the HTTP
    // status or system error behind it, and when its automatic retry comes (the engine's clock,
    // 0 when none is pending).
    FailureReason failure = FailureReason::none;
    QString failureDetail;
    qint64 retryAt = 0;

    bool isFile() const { return type != NodeType::folder; }
    // Every file at or below this node, depth first in child order.
    QList<DownloadNode*> allFiles() const;
    // The folders above this node, nearest first, root last.
    QList<DownloadNode*> ancestors() const;
    DownloadStatus aggregateStatus() const;
    double aggregateProgress() const;

    // Appends a child, sets its parent to this node and returns it.
    DownloadNode* appendChild(std::unique_ptr<DownloadNode> child);
    // Takes a child out of `children`; nullptr when it is not a child of this node.
    std::unique_ptr<DownloadNode> takeChild(const DownloadNode* child);

    NodeRef ref() const { return NodeRef(const_cast<DownloadNode*>(this), _alive); }

    // The deepest level a queue-file record may sit at, a course being level 0; deeper records
    // are not readable. Real trees are a course, a few folders and files.
    static constexpr int maxRecordDepth = 512;

    // Queue-file record of this node and its subtree.
    nlohmann::ordered_json toJson() const;
    // Builds a node and its subtree from a queue-file record; nullptr when the record is not
    // readable (a required key missing or a value of the wrong type).
    static std::unique_ptr<DownloadNode> fromJson(const nlohmann::ordered_json& record,
                                                  DownloadNode* parent = nullptr);

private:
    void collectFiles(QList<DownloadNode*>& out) const;
    std::shared_ptr<const void> _alive;
};

// The files of a folder summed up: its aggregate status and progress. Files are added one by
// one, or a subfolder's tally at once, so callers can walk a tree once and keep each folder's.
struct FileTally
{
    qsizetype files = 0;
    double progress = 0; // sum over the files, 1 for each finished one
    bool error = false;
    bool allExisting = true;
    bool allFinished = true;
    bool downloading = false;
    bool paused = false;

    void addFile(const DownloadNode& file);
    void add(const FileTally& other);
    DownloadStatus status() const;
    double averageProgress() const { return files == 0 ? 0.0 : progress / double(files); }
};
