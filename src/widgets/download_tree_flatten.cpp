// The tree turned into rows, and the subtitle matches kept from one flattening to the next.

#include "widgets/download_tree_flatten.h"

#include "models/download_node.h"
#include "services/course_url_parser.h"

#include <QVarLengthArray>

namespace {

QStringView baseName(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QStringView(name) : QStringView(name).left(dot);
}

// A view of the cached base name: its characters stay put while the cache grows, and only this
// node's own lookup could replace them.
struct SubtitleInFolder
{
    size_t hash;
    QStringView name;
    DownloadNode* node;
};

// The subtitle lists of a folder's videos, in child order, matched by base name.
QList<QList<DownloadNode*>> matchSubtitles(const DownloadNode& folder, SubtitleBaseNames& bases)
{
    QVarLengthArray<SubtitleInFolder, 64> subtitles;
    for (const auto& child : folder.children) {
        if (child->type == NodeType::subtitle) {
            const SubtitleBaseNames::Entry& base = bases.of(*child);
            subtitles.append(SubtitleInFolder{base.hash, base.name, child.get()});
        }
    }
    QList<QList<DownloadNode*>> lists;
    for (const auto& child : folder.children) {
        if (child->type != NodeType::video)
            continue;
        QList<DownloadNode*> matches;
        if (!subtitles.isEmpty()) {
            const QStringView base = baseName(child->name);
            const size_t hash = qHash(base);
            for (const SubtitleInFolder& subtitle : subtitles) {
                if (subtitle.hash == hash && subtitle.name == base)
                    matches.append(subtitle.node);
            }
        }
        lists.append(std::move(matches));
    }
    return lists;
}

void walkFolderChildren(const DownloadNode& folder, int depth, QList<FlatTreeRow>& rows, SubtitleBaseNames& bases)
{
    if (!folder.isExpanded)
        return;
    bool anyVideo = false;
    for (const auto& child : folder.children)
        anyVideo = anyVideo || child->type == NodeType::video;
    // Worked out once for all its videos, and again only when the folder's files change. A
    // shared copy: the subfolders' walks below may move the cache's entries.
    QList<QList<DownloadNode*>> videoSubtitles;
    if (anyVideo) {
        const QList<QList<DownloadNode*>>* known = bases.videoSubtitlesOf(folder);
        videoSubtitles = known ? *known : bases.remember(folder, matchSubtitles(folder, bases));
    }
    qsizetype video = 0;
    for (const auto& child : folder.children) {
        switch (child->type) {
        case NodeType::folder:
            rows.append(FlatTreeRow{child.get(), depth, false, {}});
            walkFolderChildren(*child, depth + 1, rows, bases);
            break;
        case NodeType::subtitle:
            break;
        case NodeType::video:
            rows.append(FlatTreeRow{child.get(), depth, false, videoSubtitles.at(video++)});
            break;
        case NodeType::other:
            rows.append(FlatTreeRow{child.get(), depth, false, {}});
            break;
        }
    }
}

} // namespace

const SubtitleBaseNames::Entry& SubtitleBaseNames::of(const DownloadNode& subtitle)
{
    ++_used;
    Entry& entry = _byNode[&subtitle];
    // The entry keeps its string alive, so an equal address means the very same string.
    if (entry.fileName.constData() != subtitle.name.constData() || entry.fileName.size() != subtitle.name.size()) {
        entry.fileName = subtitle.name;
        entry.name = CourseUrlParser::subtitleBaseName(subtitle.name);
        entry.hash = qHash(entry.name);
    }
    return entry;
}

const QList<QList<DownloadNode*>>* SubtitleBaseNames::videoSubtitlesOf(const DownloadNode& folder)
{
    ++_foldersUsed;
    const auto it = _byFolder.constFind(&folder);
    if (it == _byFolder.cend() || size_t(it->children.size()) != folder.children.size())
        return nullptr;
    // The kept names hold their strings, so an equal address means the very same string.
    for (size_t i = 0; i < folder.children.size(); ++i) {
        const FolderChild& kept = it->children.at(qsizetype(i));
        const DownloadNode& child = *folder.children[i];
        if (kept.node != &child || kept.type != child.type || kept.name.constData() != child.name.constData()
            || kept.name.size() != child.name.size())
            return nullptr;
    }
    return &it->videoSubtitles;
}

const QList<QList<DownloadNode*>>& SubtitleBaseNames::remember(const DownloadNode& folder,
                                                              QList<QList<DownloadNode*>> videoSubtitles)
{
    Folder& kept = _byFolder[&folder];
    kept.children.clear();
    kept.children.reserve(qsizetype(folder.children.size()));
    for (const auto& child : folder.children)
        kept.children.append(FolderChild{child.get(), child->name, child->type});
    kept.videoSubtitles = std::move(videoSubtitles);
    return kept.videoSubtitles;
}

void SubtitleBaseNames::trim()
{
    if (_byNode.size() > 2 * _used + 1024)
        _byNode.clear();
    if (_byFolder.size() > 2 * _foldersUsed + 64)
        _byFolder.clear();
    _used = 0;
    _foldersUsed = 0;
}

QList<FlatTreeRow> flattenTree(const DownloadStore::Courses& courses, SubtitleBaseNames& bases, qsizetype expected)
{
    QList<FlatTreeRow> rows;
    rows.reserve(expected);
    for (const auto& root : courses) {
        rows.append(FlatTreeRow{root.get(), 0, true, {}});
        walkFolderChildren(*root, 1, rows, bases);
    }
    bases.trim();
    return rows;
}

QList<FlatTreeRow> flattenTree(const DownloadStore::Courses& courses)
{
    SubtitleBaseNames bases;
    return flattenTree(courses, bases);
}
