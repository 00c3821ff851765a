#pragma once

#include "state/download_store.h"

#include <QHash>
#include <QList>
#include <QString>

class DownloadNode;

// One entry of the flattened tree: the node a row shows, its depth (0 for a course root) and,
// for a video, the subtitle files attached to it. The nodes belong to the store.
struct FlatTreeRow
{
    DownloadNode* node = nullptr;
    int depth = 0;
    bool isRoot = false;
    QList<DownloadNode*> subtitles;
};

// The rows of the tree in display order: each course root, each folder and file inside an open
// folder; subtitles get no row of their own but ride on the video with their base name.
QList<FlatTreeRow> flattenTree(const DownloadStore::Courses& courses);

// Base names of subtitle files, kept from one flattening to the next. An entry holds the name it
// was worked out from and counts only while the node still has that very string; a node created
// later at the same address therefore never reads a stale entry.
class SubtitleBaseNames
{
public:
    struct Entry
    {
        QString fileName;
        QString name;
        size_t hash = 0;
    };
    const Entry& of(const DownloadNode& subtitle);
    // The subtitle lists of a folder's videos, in child order, as remembered for it; null unless
    // its children are still the same nodes, in the same order, with the very same name strings.
    // Unchanged folders thus hand out the same lists, which the model compares by address.
    const QList<QList<DownloadNode*>>* videoSubtitlesOf(const DownloadNode& folder);
    const QList<QList<DownloadNode*>>& remember(const DownloadNode& folder,
                                                QList<QList<DownloadNode*>> videoSubtitles);
    // After a flattening: forgets everything once entries of departed nodes have piled up.
    void trim();

private:
    struct FolderChild
    {
        const DownloadNode* node = nullptr;
        QString name;
        NodeType type{};
    };
    struct Folder
    {
        QList<FolderChild> children;
        QList<QList<DownloadNode*>> videoSubtitles;
    };
    QHash<const DownloadNode*, Entry> _byNode;
    QHash<const DownloadNode*, Folder> _byFolder;
    qsizetype _used = 0;
    qsizetype _foldersUsed = 0;
};

// The same, with the base names kept in `bases` and room for `expected` rows.
QList<FlatTreeRow> flattenTree(const DownloadStore::Courses& courses, SubtitleBaseNames& bases,
                               qsizetype expected = 0);
